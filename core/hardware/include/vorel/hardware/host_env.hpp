#pragma once

// The host facts the hardware probe reads, behind an interface so that tests
// can hand the probe any computer they like.
//
// Threading: every operation may be called from any thread. The machine facts
// (memory, processor brand, logical processors) are read once per process:
// the first reader, or the warm-up thread, reads them while every other
// reader waits; afterwards they are read without a lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::hardware {

struct HardwareReport;

class HostEnv {
 public:
  virtual ~HostEnv() = default;
  virtual std::string platform() const = 0;  // "linux", "win32", "darwin"
  virtual std::string arch() const = 0;      // "x64", "arm64"
  // Absent when not set or not valid UTF-8.
  virtual std::optional<std::string> env_var(std::string_view name) const = 0;
  // True when the path's metadata can be read (links followed).
  virtual bool path_exists(std::string_view path) const = 0;
  virtual std::uint64_t total_memory() const = 0;  // bytes
  virtual std::optional<std::string> cpu_brand() const = 0;
  virtual std::size_t logical_cores() const = 0;
};

// The running computer.
class SystemHostEnv final : public HostEnv {
 public:
  std::string platform() const override;
  std::string arch() const override;
  std::optional<std::string> env_var(std::string_view name) const override;
  bool path_exists(std::string_view path) const override;
  std::uint64_t total_memory() const override;
  std::optional<std::string> cpu_brand() const override;
  std::size_t logical_cores() const override;
};

// The machine facts without the interface.
std::uint64_t host_total_memory();
std::optional<std::string> host_cpu_brand();  // the processor's own brand string
std::size_t host_logical_cores();

// Starts reading the machine facts on a detached thread named
// "vorel-machine-read" unless they are read already. A thread that cannot be
// started is ignored: the first reader then reads them.
void prewarm_host_facts();

// The architecture name for a kernel machine name: "x86_64" -> "x64",
// "aarch64"/"arm64" -> "arm64", anything else unchanged.
std::string arch_from_machine(std::string_view machine);

// Bytes to MiB, rounded to the nearest (halves up), saturating.
std::uint64_t memory_mb_from_bytes(double bytes);

// The report's base: platform, architecture, brand and memory from `env`,
// `rosetta` false and no graphics devices.
HardwareReport probe_host_facts(const HostEnv& env);

}  // namespace vorel::hardware
