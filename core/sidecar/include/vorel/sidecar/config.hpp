#pragma once

// The settings every launch of one supervisor shares, fixed when the host
// lays out its data folder. Plain value; `thread_count` and the GPU fallback
// are shared and must be callable from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vorel/plugins/sidecar_manifest.hpp"

namespace vorel::sidecar {

class GpuFallback;

struct SupervisorConfig {
  std::filesystem::path plugins_root;
  std::optional<std::filesystem::path> logs_dir;  // absent: no sidecar log files
  std::optional<std::filesystem::path> node_runtime;
  std::function<std::uint32_t()> thread_count;  // asked afresh by each launch
  plugins::PlatformTarget platform = plugins::current_platform_target();
  std::shared_ptr<GpuFallback> gpu_fallback;  // absent: the fallback never applies
};

}  // namespace vorel::sidecar
