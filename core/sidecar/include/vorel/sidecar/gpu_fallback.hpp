#pragma once

// GPU-to-CPU fallback for macOS engines: whether a failed start-up was a GPU
// backend failure, and the per-engine-build decision remembered in
// `engine-compute.json` (bound to the machine that wrote it, at most 16
// entries). On any other os every operation is inert: nothing is read or
// written and no launch moves to the CPU.
//
// Thread-safe: the file store serialises its read-modify-write under one
// lock and replaces the file atomically.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel/plugins/sidecar_manifest.hpp"
#include "vorel/sidecar/process.hpp"

namespace vorel::sidecar {

enum class ComputeMode { Cpu, Gpu };

struct ComputeRecord {
  ComputeMode mode = ComputeMode::Cpu;
  std::string at;                     // RFC 3339 UTC with milliseconds
  std::optional<std::string> reason;  // the exit that caused a cpu decision
};

class ComputeStore {
 public:
  virtual ~ComputeStore() = default;
  virtual std::optional<ComputeRecord> load_compute_record(const std::string& id,
                                                           const std::string& version) = 0;
  // With a record: it becomes the newest entry of its key; without: every
  // entry of the key goes. The error is the failing step's text.
  virtual std::expected<void, std::string> save_compute_record(
      const std::string& id, const std::string& version,
      const std::optional<ComputeRecord>& record) = 0;
};

// The host facts the machine fingerprint is built from.
struct HostFacts {
  std::function<std::optional<std::string>()> cpu_brand;
  std::function<std::uint64_t()> total_memory;
};

class FileComputeStore final : public ComputeStore {
 public:
  FileComputeStore(std::filesystem::path file, plugins::PlatformTarget platform, HostFacts facts);
  std::optional<ComputeRecord> load_compute_record(const std::string& id,
                                                   const std::string& version) override;
  std::expected<void, std::string> save_compute_record(
      const std::string& id, const std::string& version,
      const std::optional<ComputeRecord>& record) override;
  // "<os>-<arch>|<brand or cpu>|<memory bytes>", computed once.
  const std::string& machine_fingerprint();

 private:
  std::filesystem::path file_;
  plugins::PlatformTarget platform_;
  HostFacts facts_;
  std::once_flag fingerprint_once_;
  std::string fingerprint_;
  std::mutex mu_;
};

// "signal <name>", "exit code <n>", or "exit code null".
std::string exit_reason_text(const SidecarExit& exit);
bool looks_like_gpu_failure(const SidecarExit& exit, std::string_view output);

class GpuFallback {
 public:
  GpuFallback(plugins::PlatformTarget platform, std::shared_ptr<ComputeStore> store)
      : platform_(std::move(platform)), store_(std::move(store)) {}

  bool fallback_applies(const plugins::SidecarManifest& sidecar) const;
  bool compute_record_prefers_cpu(const plugins::SidecarManifest& sidecar) const;
  // True when a cpu decision was just taken: launch once more on the CPU.
  bool record_metal_failure(const plugins::SidecarManifest& sidecar, bool launched_on_cpu,
                            const SidecarExit& exit, std::string_view output) const;
  void confirm_gpu_works(const plugins::SidecarManifest& sidecar) const;
  bool clear_cpu_record(const plugins::SidecarManifest& sidecar) const;
  std::optional<std::string> compute_notice(const plugins::SidecarManifest& sidecar) const;

 private:
  void write_compute_record(const plugins::SidecarManifest& sidecar,
                            const std::optional<ComputeRecord>& record) const;
  plugins::PlatformTarget platform_;
  std::shared_ptr<ComputeStore> store_;
};

}  // namespace vorel::sidecar
