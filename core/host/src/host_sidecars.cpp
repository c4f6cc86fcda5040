/*
 * Runs the engine, training and other plugin programs as supervised sidecars of the host.
 * install_host_sidecars builds one supervisor and the SidecarHost around it, then leaves the
 * engine start in the host's steps and the stop in its hooks. A start leads from an installed
 * plugin's manifest, through engine_launch_manifest on the engine and lifecycle paths, to a
 * sidecar manifest that the supervisor launches. Running state is not kept here: the methods that
 * need it take a new registry snapshot. The bulk restarts hold an admission guard while they work.
 */
#include "vorel/host/host_sidecars.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "vorel/adapters/engine_root.hpp"
#include "vorel/engine_ace/actions_probe.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/perf.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/json/json.hpp"
#include "vorel/plugins/selection.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/gpu_fallback.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kHostSidecarsLogTarget = "vorel_core::host::sidecars";

void log_gpu_fallback_cleared(const std::string& id) {
  storage::log_info(kHostSidecarsLogTarget, "engine GPU fallback cleared by the user", {{"id", id}});
}

}  // namespace

// Both arguments are taken by value, so they live in the coroutine frame across the suspension. A
// manifest that takes no adapter root, or that has no executable to launch, comes back unchanged
// and counts as success.
asio::awaitable<std::expected<plugins::PluginManifest, std::string>> engine_launch_manifest(
    runtime::Runtime& rt, fs::path data_dir, plugins::PluginManifest manifest) {
  if (!adapters::takes_engine_adapter_root(manifest) || !manifest.executable) co_return manifest;
  auto op = adapters::engine_manifest_with_adapter_root(rt, storage::data_dir_config_from_env(std::move(data_dir)),
                                                       std::move(manifest));
  co_return co_await std::move(op);
}

sidecar::SupervisorConfig host_supervisor_config(const fs::path& data_dir,
                                                 std::optional<fs::path> node_path,
                                                 const fs::path& data_folder) {
  sidecar::SupervisorConfig c;
  // An empty data_folder falls back to data_dir. Only the plugin root follows data_folder; the
  // logs, the thread profile and the compute record stay under data_dir.
  c.plugins_root = plugins::resolve_plugins_root(data_folder.empty() ? data_dir : data_folder);
  c.logs_dir = data_dir / "logs";
  c.node_runtime = std::move(node_path);
  // Read afresh at every launch: a changed profile applies to the next start.
  c.thread_count = [data_dir] { return hardware::engine_thread_count(data_dir); };
  // Must be set before the next statements, which read c.platform for both the compute store and
  // the GPU fallback.
  c.platform = plugins::current_platform_target();
  auto store = std::make_shared<sidecar::FileComputeStore>(
      data_dir / "engine-compute.json", c.platform, sidecar::HostFacts{hardware::host_cpu_brand, hardware::host_total_memory});
  c.gpu_fallback = std::make_shared<sidecar::GpuFallback>(c.platform, store);
  return c;
}

asio::awaitable<std::vector<plugins::InstalledPluginWithManifest>> SidecarHost::installed() {
  // The job captures a pointer only: g++ 12 destroys a closure with owning
  // captures twice when it is a temporary inside a co_await expression.
  const plugins::PluginStoreContext* ctx = &plugins_;
  auto job = [ctx] { return plugins::installed_plugins_with_manifests(*ctx); };
  // The scan of the plugin store runs as a blocking job, away from the coroutine. The job reads
  // plugins_ through a bare pointer, so this SidecarHost has to live until the job has ended.
  co_return co_await runtime::spawn_blocking(rt_, job);
}

asio::awaitable<std::optional<plugins::InstalledPluginWithManifest>>
SidecarHost::installed_engine() {
  // The first plugin of kind Engine in the order of the list wins; further engines are not looked
  // at. With none installed the result is nullopt, which callers treat as a normal state, not as
  // an error.
  for (auto& p : co_await installed())
    if (p.manifest.kind == plugins::PluginKind::Engine) co_return std::move(p);
  co_return std::nullopt;
}

asio::awaitable<std::expected<contract::EngineActionsProbeEvidence, engine_ace::AceEngineError>>
SidecarHost::run_actions_probe(std::string engine_id, std::optional<std::string> engine_version) {
  engine_ace::ActionsProbeContext ctx;
  ctx.transport = engine_ace::engine_transport_new(std::make_shared<sidecar::SidecarTransport>(supervisor_),
                                                   engine_id);
  // Moved only after the transport has been built from the id; moving it earlier would hand the
  // transport a moved-from string.
  ctx.engine_id = std::move(engine_id);
  ctx.engine_version = std::move(engine_version);
  ctx.store = std::make_shared<engine_ace::ActionsProbeStore>(rt_, probe_root_);
  co_return co_await engine_ace::run_actions_probe(std::move(ctx));
}

// Reads from the same probe_root_ that run_actions_probe gives its store, so the two must keep
// using one root.
asio::awaitable<std::optional<contract::EngineActionsProbeEvidence>> SidecarHost::read_actions_evidence() {
  co_return co_await engine_ace::read_actions_evidence(rt_, probe_root_);
}

// The result tells whether the engine was running when the snapshot was taken, so a caller can
// decide whether to start it again. It says nothing about how the stop went. Without an installed
// engine it is false.
asio::awaitable<bool> SidecarHost::stop_engine_sidecar() {
  auto engine = co_await installed_engine();
  bool running = false;
  if (engine) {
    auto snap = supervisor_->sidecar_registry_snapshot();
    auto it = snap.find(engine->manifest.id);
    running = it != snap.end() && it->second.running;
  }
  if (running) co_await supervisor_->stop_sidecar_b(engine->manifest.id);
  co_return running;
}

asio::awaitable<std::expected<void, std::string>> SidecarHost::start_plugin_sidecar(
    const plugins::PluginManifest& manifest) {
  auto side = plugins::sidecar_manifest_from_plugin(manifest);
  // A default-made expected<void> means success, so only the failing branches assign it. The
  // manifest error and the supervisor error have different types and are both reduced to their
  // text here.
  std::expected<void, std::string> out;
  if (!side) {
    out = std::unexpected(side.error().message);
  } else {
    auto r = co_await supervisor_->start_sidecar(std::move(*side));
    if (!r) out = std::unexpected(r.error().text());
  }
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> SidecarHost::start_engine_sidecar() {
  auto engine = co_await installed_engine();
  std::expected<void, std::string> out;
  // No installed engine is success, not failure: otherwise the startup step would log an error on
  // a host that simply has no engine yet.
  if (!engine) co_return out;
  auto launch_op = engine_launch_manifest(rt_, probe_root_, engine->manifest);
  auto launch = co_await std::move(launch_op);
  if (!launch) co_return std::unexpected(launch.error());
  out = co_await start_plugin_sidecar(*launch);
  co_return out;
}

void SidecarHost::confirm_engine_gpu(std::string_view id) {
  supervisor_->record_gpu_success(id);
}

void SidecarHost::subscribe_sidecar_events(sidecar::SidecarListener listener) {
  (void)supervisor_->subscribe_sidecar_events(std::move(listener));
}

sidecar::HealthMap SidecarHost::sidecar_snapshot() const {
  return supervisor_->sidecar_registry_snapshot();
}

// Gives nullopt both when the plugin is not installed and when its entry has no current version.
// Unlike installed(), this lists the plugins on the calling thread.
std::optional<std::string> SidecarHost::installed_plugin_version(std::string_view id) const {
  auto p = plugins::plugin_by_id(plugins::list_installed_plugins(plugins_), id);
  return p ? p->current : std::nullopt;
}

// The manifest is a reference and is read again after the first co_await, so the caller must keep
// it alive until this coroutine has ended. The loops below do so by awaiting it while they hold
// the list.
asio::awaitable<std::expected<void, std::string>> SidecarHost::lifecycle_start(
    const plugins::PluginManifest& manifest) {
  std::expected<void, std::string> out;
  auto launch_op = engine_launch_manifest(rt_, probe_root_, manifest);
  auto launch = co_await std::move(launch_op);
  if (!launch) co_return std::unexpected(launch.error());
  // Compatibility is judged on the manifest as installed, while the sidecar is built from the
  // launch manifest. A failed check returns before restart_sidecar is called, so this method
  // leaves a running sidecar as it is.
  if (auto compat = plugins::check_plugin_host_compat(manifest, plugins_.host); !compat) {
    out = std::unexpected(compat.error().text());
  } else if (auto side = plugins::sidecar_manifest_from_plugin(*launch); !side) {
    out = std::unexpected(side.error().message);
  } else {
    auto r = co_await supervisor_->restart_sidecar(std::move(*side));
    if (!r) out = std::unexpected(r.error().text());
  }
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> SidecarHost::restart_plugin_sidecars(
    EngineChangeAdmission& admission) {
  // Nothing is listed or restarted until the change is admitted; a refusal goes back to the caller
  // as the error.
  auto guard = co_await admission.admit_engine_change();
  if (!guard) co_return std::unexpected(guard.error());
  std::expected<void, std::string> out;
  for (const auto& p : co_await installed()) {
    const auto& m = p.manifest;
    if (m.kind == plugins::PluginKind::Training) continue;
    // A v2 engine is restarted only if it runs now, so one that was stopped stays stopped. Other
    // plugins with an executable are started even if they were not running.
    if (plugins::is_engine_v2(m)) {
      auto snap = supervisor_->sidecar_registry_snapshot();
      auto it = snap.find(m.id);
      if (it == snap.end() || !it->second.running) continue;
    }
    if (!m.executable) continue;
    out = co_await lifecycle_start(m);
    // Leaves the loop instead of returning, because the guard's release has to be awaited below on
    // the failure path too. Plugins already restarted stay so, and later ones are not touched.
    if (!out) break;
  }
  (void)co_await (*guard)->release();
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> SidecarHost::retry_engine_gpu(
    EngineChangeAdmission& admission) {
  auto guard = co_await admission.admit_engine_change();
  if (!guard) co_return std::unexpected(guard.error());
  std::expected<void, std::string> out;
  const auto& fallback = supervisor_->config().gpu_fallback;
  for (const auto& p : co_await installed()) {
    auto side = plugins::sidecar_manifest_from_plugin(p.manifest);
    // clear_cpu_record changes state, so it stands last, behind the checks for a usable manifest
    // and a fallback. It also selects the work: only plugins for which it returns true are
    // restarted. The record has to go before the restart, so that the new launch no longer finds
    // it. After a failed restart the loop ends, and the plugins behind it keep their records.
    if (!side || !fallback || !fallback->clear_cpu_record(*side)) continue;
    log_gpu_fallback_cleared(p.manifest.id);
    out = co_await lifecycle_start(p.manifest);
    if (!out) break;
  }
  (void)co_await (*guard)->release();
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> TrainingSidecarHost::start_training_sidecar() {
  const std::string id(kTrainingPluginId);
  auto snap = host_->supervisor()->sidecar_registry_snapshot();
  auto it = snap.find(id);
  std::expected<void, std::string> out;
  // A trainer that already runs is success, and the plugin store is not read at all.
  if (it != snap.end() && it->second.running) co_return out;
  std::optional<plugins::PluginManifest> manifest;
  auto installed = co_await host_->installed();
  if (auto p = plugins::trainer_plugin(installed)) manifest = std::move(p->manifest);
  if (!manifest) {
    out = std::unexpected(std::string("the training pack is not installed"));
  } else if (!manifest->executable) {
    out = std::unexpected(std::string("the installed training pack has no sidecar entry"));
  } else {
    out = co_await host_->start_plugin_sidecar(*manifest);
  }
  co_return out;
}

asio::awaitable<void> TrainingSidecarHost::stop_training_sidecar() {
  const std::string id(kTrainingPluginId);
  auto snap = host_->supervisor()->sidecar_registry_snapshot();
  // Asks only whether the id is registered, not whether it runs, so an entry that is present but
  // not running is passed to the supervisor as well.
  if (snap.contains(id)) co_await host_->supervisor()->stop_sidecar_b(id);
}

sidecar::SidecarClient TrainingSidecarHost::training_sidecar_client() const {
  return sidecar::SidecarClient{std::string(kTrainingPluginId),
                                std::make_shared<sidecar::SidecarTransport>(host_->supervisor())};
}

void install_host_sidecars(CoreHost& host, runtime::Runtime& rt) {
  // Before any sidecar exists, so that none can outlive a Core killed outright.
  runtime::start_orphan_reaper();
  auto supervisor = sidecar::SidecarSupervisor::create(
      host_supervisor_config(host.options.data_dir, host.options.node_path,
                             host.options.user_data_folder()),
      rt.executor());
  plugins::PluginStoreContext ctx{plugins::resolve_plugins_root(host.options.user_data_folder()),
                                  {host.options.identity.version, std::nullopt, true}};
  auto services = std::make_shared<SidecarHost>(supervisor, std::move(ctx), rt, host.options.data_dir);
  host.sidecars = services;
  // A step that was set beforehand is kept. The lambda owns the SidecarHost through a shared_ptr,
  // so the object lives at least as long as the step.
  if (!host.steps.start_installed_sidecars)
    host.steps.start_installed_sidecars =
        [services]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return co_await services->start_engine_sidecar();
    };
  // Held to the end of the function, so the hook is written under hooks_mutex. The hook shares
  // ownership of the supervisor but holds rt by reference: the runtime must outlive it.
  std::lock_guard lk(host.process->hooks_mutex);
  // Within the exit step's budget: the stops run together; whatever is left
  // at the deadline is ended by the exit sequence's group kill.
  host.process->hooks.stop_sidecars = [supervisor, &rt](std::chrono::steady_clock::time_point) {
    (void)runtime::block_on(rt, supervisor->stop_all_sidecars());
  };
}

}  // namespace vorel::host
