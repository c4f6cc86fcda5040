#pragma once

// The host's side of sidecar supervision: the supervisor built from the data
// folder, the services the engine layer and the coordinator use
// (`SidecarHost`), the start of installed plugins' sidecars, and the
// training sidecar (`TrainingSidecarHost`).
//
// Every operation may be called from any task; nothing here holds state of
// its own beyond its handles: installed plugins and the table are read
// afresh by every call. Plugin folders are read on the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel/contract/engine_info.hpp"
#include "vorel/engine_ace/error.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/sidecar/supervisor.hpp"
#include "vorel/sidecar/transport.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

// The supervisor's settings: the plugins root of `data_folder` (where a
// moved data folder is), and of the application folder `data_dir` the
// `logs`, the thread rule and the GPU fallback over `engine-compute.json`;
// the Node runtime and this platform. An empty `data_folder` is `data_dir`.
sidecar::SupervisorConfig host_supervisor_config(const std::filesystem::path& data_dir,
                                                 std::optional<std::filesystem::path> node_path,
                                                 const std::filesystem::path& data_folder = {});

// The generation queue's admission of an engine change; the queue
// implements it. The guard is held for the whole change.
class EngineChangeAdmission {
 public:
  virtual ~EngineChangeAdmission() = default;
  virtual boost::asio::awaitable<
      std::expected<std::unique_ptr<sidecar::AdmissionGuard>, std::string>>
  admit_engine_change() = 0;
};

// What the engine layer and the coordinator reach the sidecars through.
// The manifest an installed plugin is launched with: a classic engine (kind
// engine, no `engine` section) gets "--adapters" with the engine adapter
// root of the data folder in use, brought in step with the adapter library
// first; any other plugin its manifest unchanged. A failure's text.
boost::asio::awaitable<std::expected<plugins::PluginManifest, std::string>> engine_launch_manifest(
    runtime::Runtime& rt, std::filesystem::path data_dir, plugins::PluginManifest manifest);

class SidecarHost {
 public:
  // `probe_root` holds the actions probe's record and audio (the data folder).
  SidecarHost(std::shared_ptr<sidecar::SidecarSupervisor> supervisor,
              plugins::PluginStoreContext plugins, runtime::Runtime& rt,
              std::filesystem::path probe_root = {})
      : supervisor_(std::move(supervisor)),
        plugins_(std::move(plugins)),
        rt_(rt),
        probe_root_(std::move(probe_root)) {}

  // True when the installed engine's sidecar was running and was stopped.
  boost::asio::awaitable<bool> stop_engine_sidecar();
  boost::asio::awaitable<std::expected<void, std::string>> start_engine_sidecar();
  void confirm_engine_gpu(std::string_view id);
  void subscribe_sidecar_events(sidecar::SidecarListener listener);
  sidecar::HealthMap sidecar_snapshot() const;
  boost::asio::awaitable<std::expected<void, std::string>> restart_plugin_sidecars(
      EngineChangeAdmission& admission);
  boost::asio::awaitable<std::expected<void, std::string>> retry_engine_gpu(
      EngineChangeAdmission& admission);
  std::optional<std::string> installed_plugin_version(std::string_view id) const;

  // An installed plugin's sidecar through the supervisor's start.
  boost::asio::awaitable<std::expected<void, std::string>> start_plugin_sidecar(
      const plugins::PluginManifest& manifest);

  // The ACE-Step actions probe against `engine_id`'s sidecar, stored under
  // the probe root; and the last stored outcome (none when there is none).
  boost::asio::awaitable<std::expected<contract::EngineActionsProbeEvidence, engine_ace::AceEngineError>>
  run_actions_probe(std::string engine_id, std::optional<std::string> engine_version);
  boost::asio::awaitable<std::optional<contract::EngineActionsProbeEvidence>> read_actions_evidence();
  const std::filesystem::path& probe_root() const { return probe_root_; }

  const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor() const { return supervisor_; }
  const plugins::PluginStoreContext& plugin_context() const { return plugins_; }
  // The installed plugins with host-compatible manifests, read on the
  // blocking pool.
  boost::asio::awaitable<std::vector<plugins::InstalledPluginWithManifest>> installed();

 private:
  boost::asio::awaitable<std::optional<plugins::InstalledPluginWithManifest>> installed_engine();
  // Host check, then a hot swap (or a start) of the plugin's sidecar.
  boost::asio::awaitable<std::expected<void, std::string>> lifecycle_start(
      const plugins::PluginManifest& manifest);

  std::shared_ptr<sidecar::SidecarSupervisor> supervisor_;
  plugins::PluginStoreContext plugins_;
  runtime::Runtime& rt_;
  std::filesystem::path probe_root_;
};

// The trainer's way to the training pack's sidecar.
inline constexpr std::string_view kTrainingPluginId = "tq.vorel.training.acestep";

// Builds the supervisor and the sidecar services of `host`, starts the
// installed engine's sidecar in the services task, and stops every sidecar
// in the exit sequence.
struct CoreHost;
void install_host_sidecars(CoreHost& host, runtime::Runtime& rt);

class TrainingSidecarHost {
 public:
  explicit TrainingSidecarHost(std::shared_ptr<SidecarHost> host) : host_(std::move(host)) {}
  boost::asio::awaitable<std::expected<void, std::string>> start_training_sidecar();
  boost::asio::awaitable<void> stop_training_sidecar();
  sidecar::SidecarClient training_sidecar_client() const;

 private:
  std::shared_ptr<SidecarHost> host_;
};

}  // namespace vorel::host
