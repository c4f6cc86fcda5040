#pragma once

// Everything the processor scheduler and its intake reach outside the
// store: provider descriptions, a track's audio, job clients, readiness,
// the clock, timers, file digests and fresh ids (`ProcessorEnv`), and the
// two things the Core answers for it (`ProcessorHostBridge`).
//
// Every operation may be called from any task at once; the standard
// environment keeps no mutable state of its own. Plugin folders and audio
// files are read on the runtime's blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/processor_evaluation.hpp"
#include "vorel/processors/client.hpp"
#include "vorel/processors/store_doc.hpp"
#include "vorel/sdk/manifest.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::sidecar {
class SidecarTransport;
}

namespace vorel::processors {

class BuiltinDetector;
class BuiltinJobTable;

struct TrackMedia {
  std::string track_id;  // as the library resolved it
  std::string audio_path;
  std::string audio_format;  // analysis needs "wav" (any case)
};

// The Core's answers: a track's audio file, and whether analysis may start
// now (no generation running or waiting, no training on the GPU).
class ProcessorHostBridge {
 public:
  virtual ~ProcessorHostBridge() = default;
  virtual boost::asio::awaitable<std::optional<TrackMedia>> track_media(std::string track_id) = 0;
  virtual boost::asio::awaitable<bool> is_ready() = 0;
};

// The installed plugins as the plugin registry knows them. Blocking calls.
class InstalledPluginLookup {
 public:
  struct Entry {
    std::string id;
    std::optional<std::string> active_version;
  };
  virtual ~InstalledPluginLookup() = default;
  // In the registry's order.
  virtual std::vector<Entry> list() const = 0;
  // None when the version's manifest cannot be loaded.
  virtual std::optional<sdk::PluginManifest> manifest(const std::string& id,
                                                      const std::string& version) const = 0;
};

// A provider as the scheduler and the selection rule see it.
struct ProcessorProviderInfo {
  std::string id;
  std::string name;
  std::string version;
  std::vector<Capability> capabilities;  // never empty
  std::optional<contract::ProcessorEvaluationV1> evaluation;
  processor_api::ProcessorLegalStatus legal_status =
      processor_api::ProcessorLegalStatus::Unreviewed;
};

class ProcessorEnv {
 public:
  virtual ~ProcessorEnv() = default;
  // None: no such provider (the scheduler compares the version itself).
  virtual boost::asio::awaitable<std::optional<ProcessorProviderInfo>> describe_provider(
      std::string id) = 0;
  virtual boost::asio::awaitable<std::optional<TrackMedia>> resolve_track_media(
      std::string track_id) = 0;
  // A new client per call.
  virtual std::shared_ptr<ProcessorClient> client_for_provider(const std::string& id) = 0;
  virtual boost::asio::awaitable<bool> is_ready() = 0;
  // Wall clock in ms since the epoch; 0 before it.
  virtual std::int64_t now_unix_ms() = 0;
  virtual boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) = 0;
  // 64 lower-case hex digits, or the file error's text.
  virtual boost::asio::awaitable<std::expected<std::string, ProcessorError>> sha256_file(
      std::string path) = 0;
  virtual std::string new_job_id() = 0;

  // The installed plugins' manifests in registry order (those that load),
  // and one plugin's active manifest. Empty without a plugin registry.
  virtual boost::asio::awaitable<std::vector<sdk::PluginManifest>> installed_manifests() = 0;
  virtual boost::asio::awaitable<std::optional<sdk::PluginManifest>> installed_manifest(
      std::string id) = 0;
};

// Given a plugin id, a transport that reaches its sidecar.
using SidecarTransportFactory =
    std::function<std::shared_ptr<sidecar::SidecarTransport>(const std::string& plugin_id)>;

struct StandardEnvHandles {
  std::shared_ptr<InstalledPluginLookup> plugins;  // may be null
  SidecarTransportFactory transports;
  std::shared_ptr<const BuiltinDetector> detector;
  std::shared_ptr<BuiltinJobTable> builtin_jobs;
  std::shared_ptr<ProcessorHostBridge> bridge;
};

// The Core's environment. The runtime outlives it.
std::shared_ptr<ProcessorEnv> make_standard_processor_env(runtime::Runtime& rt,
                                                          StandardEnvHandles handles);

}  // namespace vorel::processors
