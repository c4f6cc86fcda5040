/*
 * Connects the plugin store to the running Core and registers the verbs that install, roll back,
 * remove and inspect plugins. Most verbs build a `PluginRuntime` from the live Core; the plugin
 * flows then call back through `CoreLifecycleHost` for the catalog, for holds on running work and
 * for sidecars. The Core is held weakly, so code that needs it locks the pointer first and gives
 * an error or a neutral answer once it is gone. `install_plugin_host` comes first, because the
 * registrars take the `PluginHost` it returns.
 */
#include "vorel/host/plugin_host.hpp"

#include "vorel/host/core_host.hpp"
#include "vorel/host/hardware_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/stem_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/plugins/install.hpp"
#include "vorel/plugins/registry.hpp"
#include "vorel/plugins/skins.hpp"
#include "vorel/processors/host.hpp"
#include "vorel/processors/scheduler.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/stems/service.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/trust/catalog.hpp"

namespace vorel::host {

namespace asio = boost::asio;
using plugins::ChangeHold;

// The plugins root is derived from the user data folder, while the catalog and the licence file
// use `data_dir`; the two are separate options.
plugins::PluginStoreContext plugins_context_from_core(const CoreHost& host) {
  return plugins::PluginStoreContext{
      plugins::resolve_plugins_root(host.options.user_data_folder()),
      plugins::PluginHostInfo{host.options.identity.version, std::nullopt,
                              host.options.identity.packaged}};
}

namespace {

constexpr std::string_view kPluginHostLogTarget = "vorel_core::host::plugins";

// Gives the plugin flows their access to the Core. `PluginHost` keeps this object in `lifecycle_`,
// so the pointer back to it must stay weak: a strong one would form a cycle and neither would be
// freed. Each method locks what it needs into locals, which keeps those objects alive across its
// awaits.
class CoreLifecycleHost final : public plugins::PluginLifecycleHost {
 public:
  CoreLifecycleHost(runtime::Runtime& rt, std::weak_ptr<CoreHost> host,
                    std::shared_ptr<DesktopLibraryHost> bridge, std::weak_ptr<PluginHost> plugins)
      : rt_(rt), host_(std::move(host)), bridge_(std::move(bridge)), plugins_(std::move(plugins)) {}

  asio::awaitable<std::expected<sdk::ValidatedCatalog, std::string>> load_signed_catalog() override {
    auto host = host_.lock();
    // The owner is needed for its transport, so that catalog fetches use the one HTTP client the
    // `PluginHost` holds.
    auto owner = plugins_.lock();
    if (!host || !owner) co_return std::unexpected(std::string("the Core is stopping"));
    auto transport = owner->transport();
    if (!transport) co_return std::unexpected("catalog fetch failed: " + transport.error());
    trust::SignedCatalogSource source{*transport, host->options.data_dir, storage::presets::catalog()};
    co_return co_await trust::load_signed_catalog(rt_, std::move(source));
  }

  asio::awaitable<std::expected<ChangeHold, std::string>> begin_engine_change() override {
    auto host = host_.lock();
    // With no queue there is no engine work to hold off, so the change may go ahead. The hold
    // wraps a dummy value and the caller treats it like a real one.
    if (!host || !host->queue) co_return ChangeHold(std::make_shared<int>(0));
    auto permit = co_await host->queue->begin_engine_change();
    if (!permit) co_return std::unexpected(permit.error());
    // The permit moves into shared storage and is given up when the last pointer to it goes.
    // Dropping the hold early would let the queue go on during the change.
    co_return ChangeHold(std::make_shared<queue::QueuePermit>(std::move(*permit)));
  }

  // Collects up to two holds, first on stem splits and then on the processor, and returns them as
  // one. Unlike the engine case, a missing processor host is an error here and not an empty hold.
  asio::awaitable<std::expected<ChangeHold, std::string>> begin_processor_change(std::string id) override {
    auto work = bridge_ ? bridge_->processors.get() : nullptr;
    auto processor_host = work ? work->processor_host() : nullptr;
    if (!processor_host)
      co_return std::unexpected(bridge_ ? bridge_->processors_unavailable_text()
                                        : std::string("processor host is not initialized"));
    // Both leases share one lifetime. Members are destroyed in reverse order, so the stem guard is
    // released before the processor lease.
    struct Holds {
      std::unique_ptr<processors::ProcessorHoldLease> processor;
      std::unique_ptr<stems::StemSeparatorUpdateGuard> stem;
    };
    auto holds = std::make_shared<Holds>();
    // A stem separator is a processor too: its splits are held off as well.
    if (auto stems = bridge_->stems.get()) {
      // The cell may hold another kind of object, or a `StemHostCell` whose service is not set; in
      // both cases only the processor hold is taken.
      if (auto cell = std::dynamic_pointer_cast<StemHostCell>(stems); cell && cell->service) {
        // The call consumes its own copy, as `id` is still needed for the processor hold below.
        std::string separator = id;
        holds->stem = co_await cell->service->begin_stem_separator_update(std::move(separator));
      }
    }
    holds->processor = co_await processors::begin_processor_change(processor_host->scheduler(), id);
    co_return ChangeHold(holds);
  }

  asio::awaitable<std::expected<std::vector<sdk::AssetAccelerator>, std::string>> collect_host_facts()
      override {
    auto host = host_.lock();
    // Without hardware facts the list is empty and the call still succeeds, so the caller sees no
    // accelerators instead of a failure.
    if (!host || !host->hardware) co_return std::vector<sdk::AssetAccelerator>{};
    co_return co_await available_accelerators(host->hardware);
  }

  asio::awaitable<std::expected<void, std::string>> ensure_plugin_sidecar(
      plugins::PluginManifest manifest) override {
    auto host = host_.lock();
    if (!host || !host->sidecars) co_return std::unexpected(std::string("sidecars are not available"));
    co_return co_await host->sidecars->start_plugin_sidecar(manifest);
  }

  asio::awaitable<std::expected<void, std::string>> restart_plugin_sidecar(
      plugins::PluginManifest manifest) override {
    auto host = host_.lock();
    if (!host || !host->sidecars) co_return std::unexpected(std::string("sidecars are not available"));
    // The supervisor takes a sidecar manifest, so the plugin manifest is converted first; if that
    // fails, the restart is never requested and the running sidecar is left as it is.
    auto side = plugins::sidecar_manifest_from_plugin(manifest);
    if (!side) co_return std::unexpected(side.error().message);
    auto r = co_await host->sidecars->supervisor()->restart_sidecar(std::move(*side));
    if (!r) co_return std::unexpected(r.error().text());
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> stop_plugin_sidecar(std::string id) override {
    auto host = host_.lock();
    // Success is reported even when the Core or its sidecars are gone, since nothing is then left
    // to stop.
    if (host && host->sidecars) co_await host->sidecars->supervisor()->stop_sidecar_b(id);
    co_return std::expected<void, std::string>();
  }

  bool is_sidecar_registered(const std::string& id) override {
    auto host = host_.lock();
    // Presence in the snapshot is enough; the health recorded for the entry is not looked at.
    return host && host->sidecars && host->sidecars->sidecar_snapshot().contains(id);
  }

  asio::awaitable<std::expected<plugins::PluginManifest, std::string>> prepare_engine_manifest(
      plugins::PluginManifest manifest) override {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(std::string("the Core is stopping"));
    auto op = engine_launch_manifest(rt_, host->options.data_dir, std::move(manifest));
    co_return co_await std::move(op);
  }

 private:
  runtime::Runtime& rt_;
  std::weak_ptr<CoreHost> host_;
  std::shared_ptr<DesktopLibraryHost> bridge_;
  std::weak_ptr<PluginHost> plugins_;
};

// A missing argument reads as the text `null`, the same text an explicit JSON null gives. With one
// argument sent, index 1 yields `null` and not an empty string, so callers cannot test for absence
// with `empty()`.
std::string arg_text(const json::Array& args, std::size_t i) {
  return i < args.size() ? json::js_string_of_value(args[i]) : std::string("null");
}

double plugin_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives 0 and not a negative time. A double holds whole milliseconds
  // exactly up to 2^53, far beyond present dates.
  return ms < 0 ? 0 : static_cast<double>(ms);
}

}  // namespace

PluginHost::PluginHost(runtime::Runtime& rt, std::weak_ptr<CoreHost> host, const LibraryWiring& library,
                       server::EventBus events)
    : rt_(rt),
      host_(std::move(host)),
      bridge_(library.bridge),
      events_(std::move(events)),
      queue_(plugins::PluginInstallQueue::create(rt.executor())) {
  auto core = host_.lock();
  licenses_ = std::make_shared<plugins::ModelLicenseStore>(
      (core ? core->options.data_dir : std::filesystem::path()) / "model-licenses.json");
}

// Builds the HTTP transport at first use. The mutex is held during the build, so callers arriving
// together get the same one. A failed build is not remembered, and the next call tries again.
std::expected<std::shared_ptr<storage::HttpTransport>, std::string> PluginHost::transport() {
  std::lock_guard lock(transport_mutex_);
  if (!transport_) {
    auto built = storage::build_http_clients(rt_.executor());
    if (!built) return std::unexpected(built.error().text());
    transport_ = *built;
  }
  return transport_;
}

// Gathers what one plugin flow needs. It runs anew for each verb call, so a stopped Core or a data
// folder error shows up at once and not at some later step.
std::expected<plugins::PluginRuntime, std::string> PluginHost::build_plugin_runtime() {
  auto core = host_.lock();
  if (!core) return std::unexpected(std::string("the Core is stopping"));
  // Never install into or remove from a folder other than the one listed.
  if (core->options.data_folder_error) return std::unexpected(*core->options.data_folder_error);
  // `transport()` locks `transport_mutex_` itself, so it must return before the block below takes
  // that mutex; calling it from inside the block would lock it twice on one thread.
  auto transport = this->transport();
  if (!transport) return std::unexpected(transport.error());
  plugins::PluginRuntime r;
  {
    // Verb handlers build runtimes on several runtime threads at once.
    std::lock_guard lock(transport_mutex_);
    if (!lifecycle_) {
      // Made here and not in the constructor, because `weak_from_this` is empty until a shared
      // pointer owns the object; the catalog load would then always report a stopping Core. The
      // cast is unchecked and relies on `open_track_library` having put a `DesktopLibraryHost` in
      // the wiring.
      lifecycle_ = std::make_shared<CoreLifecycleHost>(
          rt_, host_, std::static_pointer_cast<DesktopLibraryHost>(bridge_), weak_from_this());
    }
    r.host = lifecycle_;
  }
  r.rt = &rt_;
  r.store = plugins_context_from_core(*core);
  r.transport = *transport;
  r.licenses = licenses_;
  r.locks = locks_;
  return r;
}

// Boot step: reads the installed plugins and their manifests in one blocking job, then starts the
// eligible sidecars one after another.
asio::awaitable<std::expected<void, std::string>> PluginHost::start_installed_sidecars() {
  auto core = host_.lock();
  if (!core || !core->sidecars) co_return std::expected<void, std::string>();
  auto ctx = plugins_context_from_core(*core);
  // Capturing `ctx` by reference works because this coroutine stays suspended, with its locals
  // alive, until the job is done.
  auto listed = co_await runtime::spawn_blocking(rt_, [&] {
    std::vector<std::pair<plugins::InstalledPlugin, std::optional<plugins::PluginManifest>>> out;
    for (auto& p : plugins::list_installed_plugins(ctx)) {
      std::optional<plugins::PluginManifest> m;
      // A manifest is read only when a current version is set. The warning below depends on this
      // when it dereferences `plugin.current`, so keep the two together.
      if (p.current && !p.current->empty()) m = plugins::read_plugin_manifest(ctx.root, p.id, *p.current);
      out.emplace_back(std::move(p), std::move(m));
    }
    return out;
  });
  for (auto& [plugin, manifest] : listed) {
    if (!manifest) continue;
    // An incompatible plugin is logged and passed over, so it does not keep the others from
    // starting.
    if (auto c = plugins::check_plugin_host_compat(*manifest, ctx.host); !c) {
      storage::log_warn(kPluginHostLogTarget, "plugin skipped at boot because host is too old",
                        {{"id", plugin.id}, {"version", *plugin.current}, {"error", c.error().text()}});
      continue;
    }
    // Training plugins, v2 engines and manifests without an executable get no sidecar at boot.
    if (manifest->kind == plugins::PluginKind::Training || plugins::is_engine_v2(*manifest) ||
        !manifest->executable)
      continue;
    auto launch_op = engine_launch_manifest(rt_, core->options.data_dir, *manifest);
    auto launch = co_await std::move(launch_op);
    // A failure here or in the start below ends the loop: plugins further down the list are not
    // started, and sidecars already started are left running.
    if (!launch) co_return std::unexpected(launch.error());
    auto started = co_await core->sidecars->start_plugin_sidecar(*launch);
    if (!started) co_return std::unexpected(started.error());
  }
  co_return std::expected<void, std::string>();
}

std::shared_ptr<PluginHost> install_plugin_host(const std::shared_ptr<CoreHost>& host,
                                                runtime::Runtime& rt, const LibraryWiring& library,
                                                server::EventBus events) {
  auto plugins = std::make_shared<PluginHost>(rt, host, library, events);
  // The subscriber captures only the event bus. Capturing `plugins` would let the queue keep its
  // own owner alive.
  plugins->queue()->subscribe([events](const plugins::InstallQueueSnapshot& s) {
    (void)events.publish("plugins:install-queue", plugins::install_queue_snapshot_to_value(s));
  });
  std::weak_ptr<PluginHost> weak = plugins;
  // The Core stores this closure, so it captures a weak pointer and does not prolong the life of
  // the `PluginHost`. If that is gone by the time the step runs, the step succeeds with nothing to
  // do.
  host->steps.start_installed_sidecars = [weak]() -> asio::awaitable<std::expected<void, std::string>> {
    auto p = weak.lock();
    if (!p) co_return std::expected<void, std::string>();
    co_return co_await p->start_installed_sidecars();
  };
  return plugins;
}

// Without the engine group only the cancel verb is added. The first `add` that fails ends the
// registration, and nothing here takes back the verbs added before it.
std::expected<void, std::string> register_plugin_pack_channels(VerbRegistrar& verbs,
                                                               std::shared_ptr<PluginHost> plugins,
                                                               bool with_engine_group) {
  using server::CallContext;
  using server::VerbResult;
  // Captures of a lambda coroutine live in the closure and not in the coroutine frame, so the
  // registered handler must outlive its running calls. This holds for the other verbs here as
  // well.
  auto cancel = [plugins](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    (void)plugins->queue()->cancel(arg_text(args, 0));
    co_return server::verb_ok();
  };
  if (auto r = verbs.add("plugins:cancel-install", cancel); !r) return r;
  if (!with_engine_group) return {};

  // Queues the install and answers only when it has ended. Meanwhile progress goes out as
  // `plugins:install-progress` events, apart from the `plugins:install-queue` events that tell of
  // the queue's state.
  auto install = [plugins](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    auto prt = plugins->build_plugin_runtime();
    if (!prt) co_return server::verb_err(prt.error());
    std::string id = arg_text(args, 0), version = arg_text(args, 1);
    auto events = plugins->events();
    plugins::InstallProgressPublisher publisher = [events](const plugins::InstallProgress& p) {
      (void)events.publish("plugins:install-progress", plugins::install_progress_to_value(p));
    };
    // The job holds its own copies of the runtime, id, version and publisher, so it does not
    // depend on this handler's locals when the queue runs it. The token comes from the queue and
    // is passed on to the install.
    plugins::InstallJob job = [prt = *prt, id, version,
                               publisher](std::shared_ptr<plugins::InstallCancelToken> token) {
      return plugins::install_plugin_package(prt, id, version, std::move(token), publisher);
    };
    auto queued = plugins->queue()->enqueue(id, version, std::move(job));
    if (!queued) co_return server::verb_err(queued.error());
    // Waits for this install's result, so an error at this point comes from the queued work and
    // not from joining the queue.
    auto result = co_await (*queued)->receive();
    if (!result) co_return server::verb_err(result.error());
    co_return server::verb_ok(plugins::installed_plugin_to_value(*result));
  };
  if (auto r = verbs.add("plugins:install", install); !r) return r;

  auto rollback = [plugins](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    auto prt = plugins->build_plugin_runtime();
    if (!prt) co_return server::verb_err(prt.error());
    auto r = co_await plugins::rollback_plugin_flow(*prt, arg_text(args, 0));
    if (!r) co_return server::verb_err(r.error());
    co_return server::verb_ok(plugins::installed_plugin_to_value(*r));
  };
  if (auto r = verbs.add("plugins:rollback", rollback); !r) return r;

  auto remove = [plugins](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    auto prt = plugins->build_plugin_runtime();
    if (!prt) co_return server::verb_err(prt.error());
    auto r = co_await plugins::remove_plugin_flow(*prt, arg_text(args, 0));
    if (!r) co_return server::verb_err(r.error());
    co_return server::verb_ok();
  };
  if (auto r = verbs.add("plugins:remove", remove); !r) return r;

  auto licenses = [plugins](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    auto prt = plugins->build_plugin_runtime();
    if (!prt) co_return server::verb_err(prt.error());
    // The manifest comes from the signed catalog entry for this id and version, so notices can be
    // listed before the plugin is installed.
    auto entry = co_await plugins::find_signed_catalog_entry(*prt, arg_text(args, 0), arg_text(args, 1));
    if (!entry) co_return server::verb_err(entry.error());
    auto store = prt->licenses;
    auto notices = co_await runtime::spawn_blocking(
        plugins->rt(), [&] { return store->unacknowledged_notices(entry->manifest); });
    json::Array out;
    for (const auto& n : notices) out.push_back(plugins::notice_to_value(n));
    co_return server::verb_ok(json::Value(std::move(out)));
  };
  if (auto r = verbs.add("plugins:model-licenses", licenses); !r) return r;

  auto acknowledge = [plugins](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    auto prt = plugins->build_plugin_runtime();
    if (!prt) co_return server::verb_err(prt.error());
    // Taken before the catalog lookup, so the recorded time does not include the wait for the
    // network.
    double now = plugin_now_ms();
    auto entry = co_await plugins::find_signed_catalog_entry(*prt, arg_text(args, 0), arg_text(args, 1));
    if (!entry) co_return server::verb_err(entry.error());
    auto store = prt->licenses;
    // Arguments 0 and 1 pick the catalog entry; 2 and 3 form the one pair to acknowledge.
    std::vector<std::pair<std::string, std::string>> requests{{arg_text(args, 2), arg_text(args, 3)}};
    auto made = co_await runtime::spawn_blocking(
        plugins->rt(), [&] { return store->acknowledge_notices(entry->manifest, requests, now); });
    if (!made) co_return server::verb_err(made.error());
    // An empty result means the pair matched no notice in the manifest. It is turned into an error
    // so that the caller does not take it for a recorded acknowledgement.
    if (made->empty()) co_return server::verb_err("that licence notice is not in the signed manifest");
    json::Array out;
    for (const auto& a : *made) out.push_back(plugins::acknowledgement_to_value(a));
    co_return server::verb_ok(json::Value(std::move(out)));
  };
  if (auto r = verbs.add("plugins:acknowledge-model-license", acknowledge); !r) return r;

  auto log = [plugins](CallContext, json::Array) -> asio::awaitable<VerbResult> {
    // Only the licence store is used, yet the full runtime is built, so this verb also fails when
    // the Core is gone or no transport can be made.
    auto prt = plugins->build_plugin_runtime();
    if (!prt) co_return server::verb_err(prt.error());
    auto store = prt->licenses;
    auto list = co_await runtime::spawn_blocking(plugins->rt(), [&] { return store->list_acknowledgements(); });
    json::Array out;
    for (const auto& a : list) out.push_back(plugins::acknowledgement_to_value(a));
    co_return server::verb_ok(json::Value(std::move(out)));
  };
  return verbs.add("plugins:model-license-log", log);
}

std::expected<void, std::string> register_install_queue_verb(VerbRegistrar& verbs,
                                                             std::shared_ptr<PluginHost> plugins) {
  using server::CallContext;
  using server::VerbResult;
  auto queue = [plugins](CallContext, json::Array) -> asio::awaitable<VerbResult> {
    // Has the same form as the published queue events, so a client can read the present state once
    // and then follow the events.
    co_return server::verb_ok(plugins::install_queue_snapshot_to_value(plugins->queue()->snapshot()));
  };
  return verbs.add("plugins:install-queue", queue);
}

std::expected<void, std::string> register_plugins_health_verb(VerbRegistrar& verbs,
                                                              std::shared_ptr<PluginHost> plugins) {
  using server::CallContext;
  using server::VerbResult;
  auto health = [plugins](CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto core = plugins->core();
    // No Core or no sidecars reads as an empty health map and not as an error.
    if (!core || !core->sidecars) co_return server::verb_ok(json::Value(json::Object{}));
    co_return server::verb_ok(sidecar::health_map_to_json(core->sidecars->sidecar_snapshot()));
  };
  return verbs.add("plugins:health", health);
}

std::expected<void, std::string> register_skins_list_verb(VerbRegistrar& verbs,
                                                          std::shared_ptr<PluginHost> plugins) {
  using server::CallContext;
  using server::VerbResult;
  auto skins = [plugins](CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto core = plugins->core();
    if (!core) co_return server::verb_ok(json::Value(json::Array{}));
    auto ctx = plugins_context_from_core(*core);
    // Reading the skins runs in a blocking job, which keeps file work off the io threads.
    auto list = co_await runtime::spawn_blocking(plugins->rt(), [&] { return plugins::read_installed_skins(ctx); });
    co_return server::verb_ok(std::move(list));
  };
  return verbs.add("skins:list", skins);
}

std::expected<void, std::string> register_catalog_list_verb(VerbRegistrar& verbs,
                                                            std::shared_ptr<PluginHost> plugins) {
  using server::CallContext;
  using server::VerbResult;
  auto catalog = [plugins](CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto core = plugins->core();
    if (!core) co_return server::verb_err("the Core is stopping");
    auto transport = plugins->transport();
    if (!transport) co_return server::verb_err(transport.error());
    auto options = storage::presets::catalog();
    // Replaces the preset's timeout with 8 seconds for the whole request, as a client waits for
    // this answer. The catalog load in `CoreLifecycleHost` keeps the preset's own limit.
    options.timeout = storage::HttpTimeout::total(std::chrono::seconds(8));
    trust::SignedCatalogSource source{*transport, core->options.data_dir, options};
    auto loaded = co_await trust::load_signed_catalog(plugins->rt(), std::move(source));
    if (!loaded) co_return server::verb_err(loaded.error());
    co_return server::verb_ok(sdk::validated_catalog_to_json(*loaded));
  };
  return verbs.add("catalog:list", catalog);
}

}  // namespace vorel::host
