#include "vorel/host/processor_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/host/core_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/processors/builtin/detect.hpp"
#include "vorel/processors/builtin/runner.hpp"
#include "vorel/processors/host.hpp"
#include "vorel/queue/service.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace asio = boost::asio;
namespace vp = vorel::processors;
namespace pa = vorel::processor_api;

namespace {

constexpr std::string_view kProcessorHostLogTarget = "vorel_core::host::processors";

// The Core's answers to the processors: the library's media of a track,
// and whether the GPU is free of generation and training.
//
// The library and the Core host are held weakly: the library owns its
// bridge, the bridge's processor cell owns the processor host, and the
// processor host owns this through its environment; the queue, read through
// the Core host, reaches the library again through the engine registry. A
// strong handle to either would make a ring that no stop undoes.
class CoreProcessorBridge final : public vp::ProcessorHostBridge {
 public:
  CoreProcessorBridge(std::weak_ptr<library::LibraryService> library, std::weak_ptr<CoreHost> host)
      : library_(std::move(library)), host_(std::move(host)) {}

  asio::awaitable<std::optional<vp::TrackMedia>> track_media(std::string track_id) override {
    auto library = library_.lock();
    if (!library) co_return std::nullopt;
    auto facts = co_await library::resolve_track_media_facts(library, std::move(track_id));
    if (!facts || !*facts) co_return std::nullopt;
    const library::TrackMediaFacts& f = **facts;
    co_return vp::TrackMedia{f.id, f.path.string(), f.format};
  }

  asio::awaitable<bool> is_ready() override {
    // A Core that is gone starts no more work.
    auto service = co_await queue_sharing_the_gpu(host_);
    if (!service) co_return service.error();
    if (!*service) co_return false;
    auto snapshot = co_await (*service)->snapshot();
    if (!snapshot) co_return false;
    if (snapshot->active_id) co_return false;
    for (const auto& e : snapshot->entries)
      if (e.status == contract::QueueEntryStatus::Pending) co_return false;
    co_return true;
  }

 private:
  std::weak_ptr<library::LibraryService> library_;
  std::weak_ptr<CoreHost> host_;
};

json::Value result_json(const pa::ProcessorResultRecord& r) {
  return pa::processor_result_view_to_value(r);
}

}  // namespace

std::vector<vp::InstalledPluginLookup::Entry> InstalledPluginSource::list() const {
  std::vector<Entry> out;
  for (plugins::InstalledPlugin& p : plugins::list_installed_plugins(ctx_))
    out.push_back({std::move(p.id), std::move(p.current)});
  return out;
}

std::optional<sdk::PluginManifest> InstalledPluginSource::manifest(const std::string& id,
                                                                  const std::string& version) const {
  return plugins::load_compatible_plugin(ctx_, id, version);
}

asio::awaitable<void> ProcessorTrackWork::forget_track_jobs(std::string track_id) {
  // Failures are dropped here: the track goes whatever its jobs do.
  auto cancelled = co_await vp::cancel_track_processor_jobs(host_->scheduler(), std::move(track_id));
  (void)cancelled;
}

void ProcessorTrackWork::analyze_new_track(std::string track_id) {
  vp::analyze_track_in_background(host_->scheduler(), std::move(track_id));
}

std::optional<json::Value> ProcessorTrackWork::detected_facts(const std::string& track_id) {
  auto facts = vp::detected_facts_for_track(*host_, track_id);
  if (!facts || !*facts) return std::nullopt;
  return vp::detected_facts_to_json(**facts);
}

json::Array ProcessorTrackWork::processor_jobs(const std::string& track_id) {
  json::Array out;
  if (auto jobs = vp::processor_jobs_for_track(*host_, track_id))
    for (json::Object& j : *jobs) out.emplace_back(std::move(j));
  return out;
}

json::Array ProcessorTrackWork::processor_results(const std::string& track_id) {
  json::Array out;
  if (auto results = vp::processor_results_for_track(*host_, track_id))
    for (const auto& r : *results) out.push_back(result_json(r));
  return out;
}

std::map<std::string, json::Value> ProcessorTrackWork::detected_facts_for_all() {
  std::map<std::string, json::Value> out;
  if (auto all = vp::detected_facts_for_all_tracks(*host_))
    for (const auto& [id, f] : *all) out.emplace(id, vp::detected_facts_to_json(f));
  return out;
}

void install_processor_host(const std::shared_ptr<CoreHost>& core, runtime::Runtime& rt,
                            const LibraryWiring& library, ProcessorHostOptions options) {
  CoreHost& host = *core;
  auto store = std::make_shared<vp::ProcessorStore>(rt, host.options.data_dir / "processor-jobs.json");
  std::shared_ptr<vp::InstalledPluginLookup> plugins;
  std::shared_ptr<sidecar::SidecarTransport> transport;
  if (host.sidecars) {
    plugins = std::make_shared<InstalledPluginSource>(host.sidecars->plugin_context());
    transport = std::make_shared<sidecar::SidecarTransport>(host.sidecars->supervisor());
  }
  vp::StandardEnvHandles handles;
  handles.plugins = plugins;
  handles.transports = [transport](const std::string&) { return transport; };
  handles.detector = std::make_shared<const vp::BuiltinDetector>();
  handles.builtin_jobs = std::make_shared<vp::BuiltinJobTable>();
  // The Core host holds this step and the library holds the processor host:
  // the bridge holds both weakly.
  handles.bridge = std::make_shared<CoreProcessorBridge>(library.library, core);
  auto env = vp::make_standard_processor_env(rt, std::move(handles));
  auto scheduler = std::make_shared<vp::ProcessorScheduler>(store, env, rt.executor(), options.timings);
  auto processor_host = std::make_shared<vp::ProcessorHost>(env, scheduler);
  auto cell = library.bridge;
  auto sidecars = host.sidecars;
  host.steps.start_processor_host =
      [processor_host, cell, sidecars]() -> asio::awaitable<std::expected<void, std::string>> {
    // The installed processors' sidecars come up before the host starts.
    if (sidecars) {
      auto installed = co_await sidecars->installed();
      for (const auto& p : installed) {
        if (p.manifest.kind != sdk::PluginKind::Processor || !p.manifest.executable) continue;
        auto started = co_await sidecars->start_plugin_sidecar(p.manifest);
        if (!started)
          storage::log_warn(kProcessorHostLogTarget, "processor sidecar did not start",
                            {{"plugin", p.manifest.id}, {"error", started.error()}});
      }
    }
    auto started = co_await vp::start_processor_host(processor_host);
    if (cell) cell->processors.set(std::make_shared<ProcessorTrackWork>(processor_host));
    co_return started;
  };
  // Until the services task gets there, the processor verbs answer "starting".
  if (cell) cell->processors.expect();
}

}  // namespace vorel::host
