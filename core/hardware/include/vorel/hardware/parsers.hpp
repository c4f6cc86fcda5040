#pragma once

// From the text the system tools print to graphics device records: where the
// tools are looked for, how their output is read, how a card's maker follows
// from its name, and the one-line notes of a report. Pure functions apart
// from the two locators, which only ask the host environment. Nothing here
// fails: unreadable lines or documents give fewer devices or absent values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/hardware/records.hpp"

namespace vorel::hardware {

class HostEnv;

struct VulkanInfoDevice {
  std::string name;         // the deviceName value, trimmed
  std::string device_type;  // the deviceType seen before it; empty when none
  friend bool operator==(const VulkanInfoDevice&, const VulkanInfoDevice&) = default;
};

// The vulkaninfo program to run, or absent when none exists where it is kept.
std::optional<std::string> find_vulkaninfo(const HostEnv& env);
// The nvidia-smi program: a path on Windows (absent when missing), none on
// macOS, otherwise the bare name (found on PATH when it is started).
std::optional<std::string> find_nvidia_smi(const HostEnv& env);
// base, then "\" and each component; trailing separators of base removed.
std::string join_windows_path(std::string_view base, const std::vector<std::string>& components);

// One card per line of "name, memory" (memory absent when not a number).
std::vector<GpuDevice> parse_nvidia_smi_gpus(std::string_view output);
std::vector<VulkanInfoDevice> parse_vulkaninfo_devices(std::string_view output);
// Adds "vulkan" to the cards the summary names and a card for every other
// graphics device. A device whose type is exactly PHYSICAL_DEVICE_TYPE_CPU
// (a software rasteriser such as llvmpipe) is the processor, not a card,
// and is left out.
std::vector<GpuDevice> merge_vulkaninfo_gpus(std::vector<GpuDevice> gpus,
                                             const std::optional<std::string>& output);
// The macOS display report (JSON); `host_memory_mb` sizes Apple's share of
// unified memory.
std::vector<GpuDevice> parse_system_profiler_displays(std::string_view output,
                                                      std::uint64_t host_memory_mb);
// A trimmed decimal number greater than zero, or absent.
std::optional<double> parse_positive_number(std::string_view text);
GpuVendor gpu_vendor_from_name(std::string_view name);

// "GeForce A, 12 GB [cuda+vulkan]; ..." for the setup view.
std::string hardware_report_notes(const HardwareReport& report);

// The lines of a tool's text: split at line feeds, one trailing carriage
// return removed, the piece after the last line feed included.
std::vector<std::string_view> split_tool_lines(std::string_view text);

}  // namespace vorel::hardware
