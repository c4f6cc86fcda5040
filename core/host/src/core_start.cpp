#include "vorel/host/core_start.hpp"

#include "vorel/host/adapter_verbs.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>
#include <variant>

#include "vorel/engine/registry.hpp"
#include "vorel/engine_v2/driver.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/host/channels.hpp"
#include "vorel/host/core_stop.hpp"
#include "vorel/host/diagnostics_host.hpp"
#include "vorel/host/engine_host.hpp"
#include "vorel/host/hardware_host.hpp"
#include "vorel/host/host_events.hpp"
#include "vorel/host/host_services.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/media_host.hpp"
#include "vorel/host/node_version.hpp"
#include "vorel/host/plugin_host.hpp"
#include "vorel/host/queue_coordinator.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/shell_config.hpp"
#include "vorel/host/compatibility_proof.hpp"
#include "vorel/host/proof_engine_host.hpp"
#include "vorel/host/gesture_channels.hpp"
#include "vorel/host/stem_host.hpp"
#include "vorel/host/training_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/external_analysis.hpp"
#include "vorel/library/verbs.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/diagnostics.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/log_layer.hpp"
#include "vorel/storage/logger.hpp"
#include "vorel/storage/secret_store.hpp"
#include "vorel/host/lan_pairing.hpp"

#include <boost/asio/co_spawn.hpp>

namespace vorel::host {

namespace {


// Everything the start-up built, released in reverse order on failure; the
// services the host already started are stopped first.
struct Rollback {
  runtime::Runtime& rt;
  std::shared_ptr<CoreHost> host;
  int listener = -1;
  ~Rollback() {
    if (listener >= 0) ::close(listener);
    if (host) core_host_stop_started_services(rt, *host);
  }
  // Same order as at exit: documents, children, sibling link.
  static void core_host_stop_started_services(runtime::Runtime& rt, CoreHost& host) {
    core_host_stop(rt, host, std::chrono::steady_clock::now());
  }
};

// The documents saved in the data folder and in the tracks folder under a
// fixed temporary name ("<name>.tmp"); the other documents there save under
// unique names.
constexpr std::string_view kDataDirFixedTmpDocuments[] = {
    "processor-jobs.json", "stem-jobs.json",       "model-licenses.json",
    "install-id",          "engine-defaults.json", "engine-compute.json"};
constexpr std::string_view kTracksFixedTmpDocuments[] = {"library.json"};

struct SweptFolder {
  std::filesystem::path folder;
  std::span<const std::string_view> fixed_names;
};

// The temporary files that saves killed before their rename left in the
// folders the Core saves its documents to; before any store opens, so no
// save of this run can be under way.
void sweep_stale_tmp_files(const std::vector<SweptFolder>& folders) {
  std::vector<std::filesystem::path> seen;
  for (const auto& [folder, fixed_names] : folders) {
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    auto swept = storage::sweep_stale_atomic_tmp_files(folder, fixed_names);
    for (const auto& path : swept.removed)
      storage::log_info("vorel_core::host", "removed stale temporary file", {{"path", path.string()}});
    for (const auto& [path, error] : swept.failed)
      storage::log_warn("vorel_core::host", "stale temporary file not removed",
                        {{"path", path.string()}, {"error", error.text()}});
  }
}

}  // namespace

CoreStartConfig core_start_config(std::filesystem::path data_dir, std::string token,
                                  std::optional<std::filesystem::path> resource_dir) {
  CoreStartConfig config{std::move(data_dir), std::move(token), std::string(kPackageName),
                         std::string(kPackageVersion),
                         find_node_runtime(node_runtime_env(std::move(resource_dir)))};
  config.sibling_link = vorel_sibling_link_config(config.app_version);
  return config;
}

CoreStartConfig core_options_with_secret_store(CoreStartConfig config,
                                               std::shared_ptr<storage::SecretStore> store) {
  config.secret_store = std::move(store);
  return config;
}

CoreHandshake core_handshake_ok(const StartedCore& started) {
  return CoreHandshake{started.server->base_url(), started.server->token(), std::nullopt};
}

server::CoreServerConfig core_server_settings(const std::string& token) {
  auto config = server::core_server_config_default();
  config.token = token;
  config.port = 0;
  return config;
}

std::string redact_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  constexpr std::string_view kMarker = "<redacted>";
  for (auto pos = text.find(token); pos != std::string::npos;
       pos = text.find(token, pos + kMarker.size()))
    text.replace(pos, token.size(), kMarker);
  return text;
}

std::expected<void, std::string> install_core_log_sink(const CoreStartConfig& config) {
  // Standard output carries only the handshake line: no console echo.
  storage::LoggerOptions log_options;
  log_options.echo_to_console = false;
  auto logger = std::make_shared<storage::Logger>(config.data_dir, log_options);
  // The run's token is a live secret for the whole process; every other
  // registered secret is blanked from the log too.
  (void)storage::SecretRegistry::add(config.token);
  logger->set_redaction_hook([token = config.token](std::string line) {
    return storage::SecretRegistry::scrub(redact_token(std::move(line), token));
  });
  set_core_logger(logger);
  // A second subscriber would leave the Core's own log empty, so it fails
  // the start instead of going unnoticed.
  if (auto installed = storage::install_log_subscriber(std::make_shared<storage::LogLayer>(logger));
      !installed) {
    std::fputs("vorel: a tracing subscriber was already installed; Core events miss the diag log\n",
               stderr);
    return std::unexpected(installed.error().text() + "; the Core does not start without its log");
  }
  return {};
}

std::expected<StartedCore, std::string> core_host_start(runtime::Runtime& rt,
                                                        CoreStartConfig config,
                                                        int reserved_listener,
                                                        const CoreStartHooks& hooks) {
  // The machine facts are read on a thread of their own while the Core starts.
  hardware::prewarm_host_facts();
  // 1, 2. The start-up owns the reserved listener from here on; the log sink.
  if (auto sink = install_core_log_sink(config); !sink) {
    if (reserved_listener >= 0) ::close(reserved_listener);
    return std::unexpected(sink.error());
  }
  return core_host_start_services(rt, std::move(config), reserved_listener, hooks);
}

std::expected<StartedCore, std::string> core_host_start_services(runtime::Runtime& rt,
                                                                 CoreStartConfig config,
                                                                 int reserved_listener,
                                                                 const CoreStartHooks& hooks) {
  Rollback rollback{rt, nullptr, reserved_listener};

  // 3. Identity.
  CoreIdentity identity = core_identity_new(config.app_name, config.app_version);

  // 4. Node runtime.
  std::optional<std::filesystem::path> node_path;
  if (auto* err = std::get_if<std::string>(&config.node_runtime)) {
    emit_no_node_runtime(*err);
  } else {
    const auto& node = std::get<NodeRuntime>(config.node_runtime);
    identity.node_version = node_runtime_version(node);
    node_path = node.path;
    emit_node_runtime(node, identity.node_version);
  }

  // 5, 6. Registry and event bus.
  auto registry = server::verb_registry_new();
  server::EventBus events = server::event_bus_new();

  // 7, 8. Host options and the Core host.
  HostOptions options;
  options.data_dir = config.data_dir;
  options.identity = identity;
  options.node_path = node_path;
  options.secret_store = std::make_shared<InjectedSecretStore>(config.secret_store);
  options.sibling_link_configured = config.sibling_link.has_value();
  // Resolved once, here: every subsystem that keeps files in the data folder
  // gets this one answer, so none works in a folder the others do not list.
  if (auto resolved = storage::resolve_data_dir(storage::data_dir_config_from_env(config.data_dir))) {
    options.data_folder = std::move(*resolved);
  } else {
    options.data_folder_error = resolved.error().text();
    storage::log_error("vorel_core::host", "data folder could not be resolved",
                       {{"error", *options.data_folder_error}});
  }
  auto host = build_core_host(std::move(options), events);
  if (!host) return std::unexpected(fmt_engine_host_build_error(host.error()));
  rollback.host = *host;
  install_host_sidecars(**host, rt);
  (*host)->hardware = hardware::new_hardware_prober();

  // 9, 10. The generation queue and the host's wiring come with their own
  // services; the wiring record holds what exists.
  auto wiring = std::make_shared<Wiring>();
  wiring->identity = identity;
  wiring->host = *host;
  wiring->registry = registry;
  wiring->events = events;
  wiring->data_dir = storage::data_dir_config_from_env(config.data_dir);
  wiring->rt = &rt;
  // The library step: the service is built here and reads nothing until
  // its first use.
  wiring->library = open_track_library(rt, (*host)->options.user_data_folder());
  sweep_stale_tmp_files({{config.data_dir, kDataDirFixedTmpDocuments},
                         {(*host)->options.user_data_folder(), {}},
                         {wiring->library.library->tracks_root, kTracksFixedTmpDocuments},
                         {training_data_dir(config.data_dir), {}}});
  if (config.sibling_link) {
    library::attach_external_analysis_store(*wiring->library.library,
                                            library::external_analysis_dir(config.data_dir));
    SiblingLinkParts parts;
    parts.config = *config.sibling_link;
    parts.data_dir = config.data_dir;
    parts.prompt = hooks.pair_prompt ? hooks.pair_prompt() : nullptr;
    if (!parts.prompt) parts.prompt = std::make_shared<UnansweredPairPrompt>();
    parts.tables = wiring->handoffs;
    parts.events = events;
    parts.answerer = std::make_shared<VorelVerbAnswerer>(rt, wiring->library.library,
                                                         wiring->handoffs, events);
    (*host)->steps.start_sibling_link = [&rt, weak = std::weak_ptr<CoreHost>(*host),
                                         parts = std::move(parts)]()
        -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto strong = weak.lock();
      if (!strong) co_return std::expected<void, std::string>();
      auto task = start_sibling_link(rt, strong, parts);
      auto started = co_await std::move(task);
      co_return started;
    };
  }

  // The generation queue over the engine registry: built here, started
  // lazily once the services task opened the boot gate.
  std::shared_ptr<engine::EngineRegistry> engine_registry;
  {
    auto provider = hooks.engine_provider ? hooks.engine_provider() : nullptr;
    if (!provider) {
      engine_v2::DriverOptions driver_options;
      if (hooks.engine_driver_tweak) hooks.engine_driver_tweak(driver_options);
      engine_registry = build_engine_registry(rt, config.data_dir, (*host)->sidecars,
                                              wiring->library.library, &driver_options);
      provider = engine_registry;
    }
    auto queue = QueueHost::build(rt, config.data_dir, provider, events, (*host)->boot_gate);
    (*host)->queue = queue;
    (*host)->coordinator = build_queue_coordinator(rt, queue, (*host)->sidecars, events);
    (*host)->steps.start_generation_queue =
        [queue]() -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto started = co_await queue->lazy_start();
      if (!started) co_return std::unexpected(started.error());
      co_return std::expected<void, std::string>();
    };
    std::lock_guard lk((*host)->process->hooks_mutex);
    if (auto analyses = wiring->library.library->analysis) {
      (*host)->process->hooks.stop_analyses = [analyses,
                                               &rt](std::chrono::steady_clock::time_point) {
        // The exit step bounds the wait from outside.
        (void)runtime::block_on(rt, library::shutdown_analysis_supervisor(analyses));
      };
    }
    (*host)->process->hooks.queue_shutdown = [queue, &rt] {
      auto stopped = runtime::block_on(rt, queue->stop());
      std::string error = !stopped ? stopped.error().message : !*stopped ? stopped->error() : "";
      if (!error.empty())
        storage::log_debug("vorel_core::host", "generation queue shutdown failed",
                           {{"error", error}});
    };
  }

  // The training service: after the coordinator, whose permit holds the GPU.
  {
    TrainingHostOptions training_options;
    if (hooks.training_tweak) hooks.training_tweak(training_options);
    install_training_host(**host, rt, wiring->library, events, training_options);
  }

  // The processor host: built here, started by the services task after the
  // generation queue; it fills the library bridge's processor cell.
  install_processor_host(*host, rt, wiring->library, hooks.processors);

  // The plugin host: install queue, lifecycle, and the boot start of the
  // installed sidecars.
  auto plugin_host = install_plugin_host(*host, rt, wiring->library, events);

  // The stem service: built and opened by the host services task.
  if (!(*host)->steps.start_stem_host) {
    std::weak_ptr<CoreHost> weak_host = *host;
    auto bridge = wiring->library.bridge;
    auto library = wiring->library.library;
    auto tweak = hooks.stem_service_tweak;
    (*host)->steps.start_stem_host =
        [&rt, weak_host, bridge, library,
         tweak]() -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto h = weak_host.lock();
      if (!h) co_return std::expected<void, std::string>();
      auto started = co_await start_stem_host(rt, h, bridge, library, tweak);
      if (!started && bridge) bridge->stems.fail(started.error());
      co_return started;
    };
    // Until the services task gets there, the stem verbs answer "starting".
    if (bridge) bridge->stems.expect();
  }

  // 11. Diagnostics and the crash slot.
  {
    storage::DiagServiceOptions diag_options;
    if (hooks.diag_tweak) hooks.diag_tweak(diag_options);
    auto source = new_system_facts_source(config.data_dir, identity, (*host)->hardware, (*host)->sidecars);
    auto built = storage::DiagnosticsService::create(
        rt, config.data_dir, core_logger(),
        [&rt, source] { return gather_system_facts(rt, source); }, diag_options);
    if (!built) return std::unexpected(built.error());
    wiring->diag_service = std::move(*built);
  }
  wiring->diagnostics = diag_crash_recorder(wiring->diag_service);
  set_global_weak_handle(wiring->diagnostics);

  // 12. Verb groups in their fixed order, then any extra ones; the gesture
  // channels borrow the same handles.
  {
    CoreHandles core;
    core.rt = &rt;
    core.default_data_dir = config.data_dir;
    core.identity = identity;
    core.events = events;
    core.host = *host;
    core.engine = engine_registry;
    core.library = wiring->library;
    core.data_dir = wiring->data_dir;
    core.plugins = plugin_host;
    core.diagnostics = wiring->diag_service;
    if (hooks.proof_runner) {
      wiring->library.compatibility_proofs->set(std::make_shared<CompatibilityProofService>(
          rt, wiring->data_dir, events, hooks.proof_runner()));
    } else {
      adapters::CompatibilityProofOptions proof_options;
      if (hooks.proof_tweak) hooks.proof_tweak(proof_options);
      auto runner = std::make_shared<CoreProofRunner>(rt, *host, config.data_dir, std::move(proof_options));
      wiring->library.compatibility_proofs->set(
          std::make_shared<CompatibilityProofService>(rt, wiring->data_dir, events, std::move(runner)));
    }
    wiring->gesture_channels = make_core_gesture_channels(GestureWiring{core, make_adapter_library_gestures(rt)});
    VerbRegistrar registrar(*registry, &wiring->registered_verbs);
    if (auto r = register_all_channels(registrar, core); !r) return std::unexpected(r.error());
  }
  if (hooks.extra_verbs) {
    VerbRegistrar registrar(*registry, &wiring->registered_verbs);
    if (auto r = hooks.extra_verbs(registrar, *wiring); !r) return std::unexpected(r.error());
  }

  // 13, 14. Media service and server: on the reserved listener when it is
  // usable, else on a fresh loopback port.
  auto settings = core_server_settings(config.token);
  settings.media = media_mount(
      rt, build_media_service(rt, wiring->library.library, config.data_dir));
  std::unique_ptr<server::CoreServerHandle> server_handle;
  std::optional<server::ShellRoutesConfig> shell_routes;
  if (hooks.shell_routes_secret) {
    // The shell secret lives as long as the process, like the token.
    (void)storage::SecretRegistry::hold(*hooks.shell_routes_secret);
    // Each hello's versions go where the application information reads them.
    auto on_hello = [slot = identity.slot](const std::string& shell_version,
                                           const std::string& webview) {
      store_shell_versions(*slot, shell_version, webview);
    };
    shell_routes = server::ShellRoutesConfig{*hooks.shell_routes_secret, wiring->gesture_ledger,
                                             wiring->gesture_channels, on_hello};
  }
  if (rollback.listener >= 0) {
    int fd = std::exchange(rollback.listener, -1);  // the server owns it now
    auto started =
        server::start_core_server_on_listener(rt, fd, settings, registry, events, shell_routes);
    if (started) {
      server_handle = std::move(*started);
    } else if (started.error().kind == server::ServerError::Kind::Bind) {
      emit_reserved_listener_unusable(started.error().addr, started.error().detail);
    } else {
      return std::unexpected(started.error().text());
    }
  }
  if (!server_handle) {
    auto started = server::start_core_server(rt, settings, registry, events, shell_routes);
    if (!started) return std::unexpected(started.error().text());
    server_handle = std::move(*started);
  }

  // 15. LAN pairing, when pairing/lan.json enables it; a failure is logged
  // and the Core runs without it.
  auto lan = start_lan_pairing(rt, config.data_dir, registry, events, (*host)->process->secret_store);

  // 16. The host services task, detached; a failure escaping it is a crash.
  mark_host_services_running(**host);
  boost::asio::co_spawn(rt.executor(), host_services_task(*host), [](std::exception_ptr e) {
    if (e) report_task_exception(e);
  });

  // 17. Answer.
  rollback.host.reset();
  StartedCore out;
  out.wiring = std::move(wiring);
  out.server = std::move(server_handle);
  out.host = *host;
  out.lan = std::move(lan);
  return out;
}

}  // namespace vorel::host
