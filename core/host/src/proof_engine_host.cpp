/*
 * Runs the adapter compatibility proof against the live engine and hands the proof code what it
 * needs: the engine-change permit, plugin manifests, engine restarts, GPU memory and rendered
 * takes. CoreProofRunner starts a run, takes the one engine-proof slot and remembers the
 * CoreProofEngineHost that serves it. If the run began an engine change, the permit and the slot
 * outlive it: the caller may restart the engine through the same host and must then call
 * end_engine_change. The Core host is held weakly, so its users lock it and give an error or an
 * empty result once it is gone.
 */
#include "vorel/host/proof_engine_host.hpp"

#include <algorithm>
#include <chrono>

#include "vorel/engine_ace/actions_probe.hpp"
#include "vorel/engine_ace/driver.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/nvidia.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Keeps the take's audio in memory; nothing reaches the track library.
class CaptureLibrary final : public engine_ace::AceLibraryAdapter {
 public:
  asio::awaitable<std::expected<std::string, std::string>> import_generated_audio(
      engine_ace::AceImport take) override {
    {
      std::lock_guard lk(mu_);
      // A later import replaces the audio of an earlier one, so one object should serve one job.
      audio_ = std::string(take.audio.begin(), take.audio.end());
    }
    // No track is created, so the job id stands in for the imported track's id.
    co_return take.job_id;
  }
  // Hands the audio over once. The exchange matters: a plain move would leave the optional engaged
  // with a moved-from string, and a second call would look like a success.
  std::optional<std::string> take_audio() {
    std::lock_guard lk(mu_);
    return std::exchange(audio_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> audio_;
};

// restart_engine uses this to tell a manifest that already carries its adapter folder from one
// that still needs it filled in.
bool has_adapters_arg(const sdk::PluginManifest& m) {
  if (!m.executable || !m.executable->args) return false;
  const auto& a = *m.executable->args;
  return std::find(a.begin(), a.end(), "--adapters") != a.end();
}

}  // namespace

asio::awaitable<bool> CoreProofEngineHost::ready_for_proof() { co_return true; }

asio::awaitable<std::expected<void, std::string>> CoreProofEngineHost::begin_engine_change() {
  auto host = host_.lock();
  if (!host || !host->coordinator) co_return std::unexpected(std::string("the Core is stopping"));
  auto coordinator = host->coordinator;
  // The permit is awaited before held_mu_ is taken, so the mutex is not held across a suspension.
  auto acquire = coordinator->acquire_engine_change_permit();
  auto permit = co_await std::move(acquire);
  if (!permit) co_return std::unexpected(permit.error().text());
  std::shared_ptr<sidecar::CoordinatorPermit> dropped;
  {
    std::lock_guard lk(held_mu_);
    // A permit replaced here ends its hold when dropped (outside the lock).
    dropped = std::exchange(held_change_, std::move(*permit));
  }
  co_return std::expected<void, std::string>{};
}

// Safe to repeat: the first call moves the permit out under the lock, and a later one finds null
// and returns. If the Core host is gone, the permit is just dropped at the end of the scope.
asio::awaitable<void> CoreProofEngineHost::end_engine_change() {
  std::shared_ptr<sidecar::CoordinatorPermit> permit;
  {
    std::lock_guard lk(held_mu_);
    permit = std::move(held_change_);
  }
  auto host = host_.lock();
  if (!permit || !host || !host->coordinator) co_return;
  auto coordinator = host->coordinator;
  auto release = coordinator->release_coordinator_permit(std::move(permit));
  (void)co_await std::move(release);
}

std::optional<std::string> CoreProofEngineHost::active_plugin_version(std::string_view plugin_id) {
  auto host = host_.lock();
  if (!host || !host->sidecars) return std::nullopt;
  auto v = host->sidecars->installed_plugin_version(plugin_id);
  // An empty version is treated like no installed plugin, so callers need only one check.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::expected<sdk::PluginManifest, std::string> CoreProofEngineHost::load_active_plugin(std::string_view plugin_id,
                                                                                        std::string_view version) {
  auto host = host_.lock();
  if (!host || !host->sidecars) return std::unexpected(std::string("the plugin store is unavailable"));
  auto m = plugins::load_compatible_plugin(host->sidecars->plugin_context(), plugin_id, version);
  if (!m) return std::unexpected(std::string("the plugin manifest is unavailable"));
  return *m;
}

// An empty path means the folder could not be determined, either because the host is gone or
// because the store gave no directory.
fs::path CoreProofEngineHost::installed_plugin_dir(std::string_view plugin_id, std::string_view version) {
  auto host = host_.lock();
  if (!host || !host->sidecars) return {};
  auto dir = plugins::plugin_version_dir(host->sidecars->plugin_context().root, plugin_id, version);
  return dir ? *dir : fs::path();
}

asio::awaitable<std::expected<void, std::string>> CoreProofEngineHost::restart_engine(sdk::PluginManifest manifest) {
  auto host = host_.lock();
  if (!host || !host->sidecars) co_return std::unexpected(std::string("the Core is stopping"));
  auto sidecars = host->sidecars;
  // A manifest with --adapters is launched as it stands, which keeps the folder chosen by the
  // caller; any other goes through engine_launch_manifest first.
  if (!has_adapters_arg(manifest)) {
    auto launch_op = engine_launch_manifest(rt_, data_dir_, std::move(manifest));
    auto launch = co_await std::move(launch_op);
    if (!launch) co_return std::unexpected(launch.error());
    manifest = std::move(*launch);
  }
  // Checked before the supervisor is asked, so a manifest that cannot be launched gives an error
  // without the restart being requested.
  auto side = sdk::sidecar_manifest_from_plugin(manifest);
  if (!side) co_return std::unexpected(manifest.id + " is not a launchable manifest: " + side.error().message);
  auto supervisor = sidecars->supervisor();
  auto restart = supervisor->restart_sidecar(std::move(*side));
  auto restarted = co_await std::move(restart);
  if (!restarted) co_return std::unexpected(restarted.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<engine_ace::AceServerProps, std::string>> CoreProofEngineHost::engine_properties(
    std::string plugin_id) {
  auto host = host_.lock();
  if (!host || !host->sidecars) co_return std::unexpected(std::string("the Core is stopping"));
  sidecar::SidecarTransport transport(host->sidecars->supervisor());
  sidecar::SidecarRequest request;
  request.method = "GET";
  request.path = "/props";
  // Both the wait and the size of the answer are bounded, so a stuck engine cannot hold up the
  // proof here.
  request.timeout = std::chrono::seconds(5);
  request.max_response_bytes = engine_ace::kPropsCap;
  auto send = transport.send_buffered(std::move(plugin_id), std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return engine_ace::fetch_ace_props(*answer);
}

asio::awaitable<std::optional<double>> CoreProofEngineHost::gpu_memory_used_mb() {
  // The environment lives in this coroutine's frame, so it stays alive until the query has
  // finished. That is why the query is awaited here and not returned.
  hardware::SystemHostEnv env;
  auto query = hardware::query_nvidia_used_memory(env);
  co_return co_await std::move(query);
}

asio::awaitable<std::expected<adapters::ProofTake, std::string>> CoreProofEngineHost::render_comparison(
    contract::GenerateRequest request, std::optional<std::string> blueprint) {
  auto host = host_.lock();
  if (!host || !host->sidecars) co_return std::unexpected(std::string("the Core is stopping"));
  // Each render gets its own capture, so the audio found later can only come from this job.
  auto capture = std::make_shared<CaptureLibrary>();
  engine_ace::AceJobClientConfig config;
  config.transport = engine_ace::engine_transport_new(
      std::make_shared<sidecar::SidecarTransport>(host->sidecars->supervisor()), std::string(engine_ace::kAcePluginId));
  config.library = capture;
  config.id_source = [] { return storage::random_uuid_v4(); };
  config.executor = rt_.executor();
  auto client = std::make_shared<engine_ace::AceJobClient>(std::move(config));
  // The engine is labelled with the proof pack's version constant, not with a version read from
  // the plugin store.
  engine_ace::InstalledAceEngine engine{std::string(engine_ace::kAcePluginId), std::string(adapters::kProofPackVersion)};
  auto job = client->register_job(std::move(request), std::move(engine), std::move(blueprint));
  if (!job) co_return std::unexpected(job.error().message);
  auto table = client->table();
  auto wait = table->wait_for_job(*job);
  auto final_state = co_await std::move(wait);
  auto audio = capture->take_audio();
  // Success needs all three: a final state, the status Done and captured audio. A job that is Done
  // but delivered no audio falls through to the errors below.
  if (final_state && final_state->status == contract::JobStatus::Done && audio)
    co_return adapters::ProofTake{std::move(*audio), client->blueprint_of(*job)};
  // The job's own message is preferred; the general text covers a missing state and an empty
  // message.
  if (final_state && final_state->error && !final_state->error->message.empty())
    co_return std::unexpected(final_state->error->message);
  co_return std::unexpected(std::string("The proof audio job did not finish"));
}

asio::awaitable<bool> CoreProofRunner::ready_for_proof() { co_return true; }

asio::awaitable<std::expected<json::Value, std::string>> CoreProofRunner::run_compatibility_proof(
    fs::path adapters_root, std::string proof_id, std::string adapter_id, ProofProgress progress,
    std::shared_ptr<ProofRunState> state) {
  // Two runs would restart the one engine over each other's adapter roots.
  if (!engine_ace::try_begin_engine_proof()) {
    // Lets the caller tell a refused run from a failed one: this run never took the slot, so it
    // has no hold to end.
    state->refused = true;
    co_return std::unexpected(std::string(engine_ace::kEngineTestBusyText));
  }
  auto engine_host = std::make_shared<CoreProofEngineHost>(rt_, host_, data_dir_);
  {
    std::lock_guard lk(mu_);
    // Kept so that restart_engine and end_engine_change reach the very host that holds this run's
    // permit.
    current_ = engine_host;
  }
  // Passed to the run by reference and filled in as it goes, so it can be read after a failure
  // too.
  adapters::CompatibilityProofRunState run_state;
  auto library = adapters::new_adapter_library(adapters_root, options_.clock ? options_.clock
                                                                            : adapters::new_system_clock());
  auto run = adapters::run_compatibility_proof(rt_, *engine_host, std::move(library), std::move(proof_id),
                                               std::move(adapter_id), std::move(progress), run_state, options_);
  auto outcome = co_await std::move(run);
  // The state is copied before the outcome is examined, because a failed run may need the clean-up
  // most.
  if (run_state.verified_pack) state->verified_pack_manifest = sdk::plugin_manifest_to_json(run_state.verified_pack->manifest);
  state->engine_restored = run_state.engine_restored;
  state->engine_change_started = run_state.engine_change_started;
  // Exactly one place frees the slot: here if no engine change was begun, otherwise
  // end_engine_change.
  state->working_root = run_state.working_root;
  // The slot stays taken until the clean-up has ended the hold.
  if (!run_state.engine_change_started) {
    {
      std::lock_guard lk(mu_);
      current_.reset();
    }
    engine_ace::end_engine_proof();
  }
  if (!outcome) co_return std::unexpected(outcome.error().text());
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, std::string>> CoreProofRunner::restart_engine(json::Value manifest) {
  std::shared_ptr<CoreProofEngineHost> engine_host;
  {
    std::lock_guard lk(mu_);
    engine_host = current_;
  }
  // Outside a run a fresh host does the restart; it holds no permit.
  if (!engine_host) engine_host = std::make_shared<CoreProofEngineHost>(rt_, host_, data_dir_);
  auto parsed = sdk::plugin_manifest_from_value(manifest);
  if (!parsed) co_return std::unexpected(parsed.error().text());
  auto op = engine_host->restart_engine(std::move(*parsed));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> CoreProofRunner::end_engine_change() {
  std::shared_ptr<CoreProofEngineHost> engine_host;
  {
    std::lock_guard lk(mu_);
    // Emptying current_ under the lock makes a second call find null, so the slot is not given
    // back twice.
    engine_host = std::exchange(current_, nullptr);
  }
  if (engine_host) {
    // The hold ends before the slot is freed; the other way round, a new run could begin while
    // this one's permit is still held.
    auto end = engine_host->end_engine_change();
    co_await std::move(end);
    engine_ace::end_engine_proof();
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vorel::host
