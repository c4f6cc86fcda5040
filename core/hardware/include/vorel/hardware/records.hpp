#pragma once

// What the hardware probe learns about the computer, and the planner's input
// facts built from it. Plain values: a report is built once and then only
// read, by any number of threads. The JSON forms are the records' own tables
// below (keys in field order).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/json/record.hpp"

namespace vorel::hardware {

enum class GpuVendor : std::uint8_t { Nvidia, Apple, Amd, Intel, Other };
constexpr auto json_enum(std::type_identity<GpuVendor>) {
  return json::enum_texts("nvidia", "apple", "amd", "intel", "other");
}

// A programming interface a graphics device was seen with.
enum class Accelerator : std::uint8_t { Cuda, Vulkan, Metal };
constexpr auto json_enum(std::type_identity<Accelerator>) {
  return json::enum_texts("cuda", "vulkan", "metal");
}

// Where a model computes: a graphics interface, or the processor alone.
enum class RecipeBackend : std::uint8_t { Cuda, Vulkan, Metal, Cpu };
constexpr auto json_enum(std::type_identity<RecipeBackend>) {
  return json::enum_texts("cuda", "vulkan", "metal", "cpu");
}

std::string_view accelerator_name(Accelerator a);
std::string_view backend_name(RecipeBackend b);

struct GpuDevice {
  std::string name;
  GpuVendor vendor = GpuVendor::Other;
  std::optional<std::uint64_t> memory_mb;  // video memory in MiB; absent: not told
  bool unified_memory = false;             // shares the system memory
  std::vector<Accelerator> apis;           // in the order first seen, no repeats
  std::optional<std::uint32_t> cores;      // graphics cores, where the tool tells
  friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
};

constexpr auto json_record(std::type_identity<GpuDevice>) {
  using namespace json;
  return record<GpuDevice>("GpuDevice", field("name", &GpuDevice::name),
                           field("vendor", &GpuDevice::vendor),
                           field("memoryMb", &GpuDevice::memory_mb, kNullWhenAbsent),
                           field("unifiedMemory", &GpuDevice::unified_memory),
                           field("apis", &GpuDevice::apis), field("cores", &GpuDevice::cores));
}

struct HardwareReport {
  std::string os;    // "linux", "win32", "darwin"
  std::string arch;  // "x64", "arm64"
  std::optional<std::string> cpu;
  std::uint64_t memory_mb = 0;  // installed memory in MiB, rounded half up
  bool rosetta = false;         // translated by Rosetta 2
  std::vector<GpuDevice> gpus;
  friend bool operator==(const HardwareReport&, const HardwareReport&) = default;
};

constexpr auto json_record(std::type_identity<HardwareReport>) {
  using namespace json;
  return record<HardwareReport>(
      "HardwareReport", field("os", &HardwareReport::os), field("arch", &HardwareReport::arch),
      field("cpu", &HardwareReport::cpu, kNullWhenAbsent),
      field("memoryMb", &HardwareReport::memory_mb), field("rosetta", &HardwareReport::rosetta),
      field("gpus", &HardwareReport::gpus));
}

// One installed plugin pack as the planner sees it.
struct InstalledPack {
  std::string plugin_id;
  std::string active_version;
  friend bool operator==(const InstalledPack&, const InstalledPack&) = default;
};

constexpr auto json_record(std::type_identity<InstalledPack>) {
  using namespace json;
  return record<InstalledPack>("InstalledPack", field("pluginId", &InstalledPack::plugin_id),
                               field("activeVersion", &InstalledPack::active_version));
}

// The planner's input facts: the report's fields at the top level, then the
// free disk space and the installed packs. An absent `installed` means the
// packs were not looked at, which differs from an empty list.
struct HostFacts {
  std::string os;
  std::string arch;
  std::optional<std::string> cpu;
  std::uint64_t memory_mb = 0;
  bool rosetta = false;
  std::vector<GpuDevice> gpus;
  std::optional<std::uint64_t> free_disk_mb;
  std::optional<std::vector<InstalledPack>> installed;
  friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

constexpr auto json_record(std::type_identity<HostFacts>) {
  using namespace json;
  return record<HostFacts>(
             "Full", field("os", &HostFacts::os), field("arch", &HostFacts::arch),
             field("cpu", &HostFacts::cpu, kNullWhenAbsent),
             field("memoryMb", &HostFacts::memory_mb), field("rosetta", &HostFacts::rosetta),
             field("gpus", &HostFacts::gpus),
             field("freeDiskMb", &HostFacts::free_disk_mb, kNullWhenAbsent),
             field("installed", &HostFacts::installed, kNullWhenAbsent))
      .no_array_form();
}

// The report as a JSON object (all six keys).
json::Value hardware_report_to_value(const HardwareReport& report);
// The facts as one flat JSON object (`freeDiskMb` and `installed` always present).
json::Value host_facts_to_value(const HostFacts& facts);

// Reads the planner's facts from the report object the capability verb
// built: refuses a value that is not an object; supplies `rosetta` false
// when the key is missing.
std::expected<HostFacts, json::Error> hardware_report_from_value(const json::Value& value);

}  // namespace vorel::hardware
