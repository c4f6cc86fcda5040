/*
 * Connects the engine registry and its drivers to the Core's plugins, sidecars and library, and
 * offers the result to clients as verbs. A verb handler calls the registry, which reaches the
 * installed plugins and drivers through CoreEngineHost; the built-in driver uses the narrower
 * CoreAceHost instead. Both hosts share one SidecarHost and one LibraryService, so they see the
 * same processes and tracks. Finished takes travel back through the hosts into the library. Verbs
 * that restart or probe engines first coordinate with the generation queue, so that engine changes
 * and queued work do not collide.
 */
#include "vorel/host/engine_host.hpp"

#include <boost/asio/awaitable.hpp>

#include <fstream>

#include "vorel/contract/engine_info.hpp"
#include "vorel/engine/registry.hpp"
#include "vorel/engine_ace/driver.hpp"
#include "vorel/engine_v2/driver.hpp"
#include "vorel/engine_v2/request.hpp"
#include "vorel/host/engine_library.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/queue_coordinator.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/library/service.hpp"
#include "vorel/plugins/selection.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/sidecar/gpu_fallback.hpp"
#include "vorel/storage/atomic_async.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace asio = boost::asio;

namespace {

constexpr const char* kEngineHostLogTarget = "vorel_core::engine_v2";

// The built-in ACE-Step driver's view of the Core: the installed engine pack
// without an engine-v2 section, the supervisor's table, the Core's sidecar
// transport and the library.
class CoreAceHost final : public engine_ace::EngineLibraryHost {
 public:
  CoreAceHost(std::shared_ptr<SidecarHost> sidecars, std::shared_ptr<library::LibraryService> library)
      : sidecars_(std::move(sidecars)), library_(std::move(library)) {}

  // Takes the first listed plugin that qualifies, so the listing order decides between several.
  // The list is read again on every call, which lets a newly installed or switched version show up
  // without a restart.
  std::optional<engine_ace::InstalledAceEngine> installed_engine() override {
    const auto& ctx = sidecars_->plugin_context();
    for (const auto& p : plugins::list_installed_plugins(ctx)) {
      // A plugin without a current version is installed but not active, so there is no manifest to
      // load for it.
      if (!p.current || p.current->empty()) continue;
      auto manifest = plugins::load_compatible_plugin(ctx, p.id, *p.current);
      // A manifest with its own engine section belongs to the v2 driver; accepting it here would
      // let both drivers claim the same plugin.
      if (!manifest || manifest->kind != plugins::PluginKind::Engine || manifest->engine) continue;
      return engine_ace::InstalledAceEngine{p.id, *p.current};
    }
    return std::nullopt;
  }
  std::optional<engine_ace::SidecarStatus> sidecar_status(const std::string& plugin_id) override {
    auto snap = sidecars_->supervisor()->sidecar_registry_snapshot();
    auto it = snap.find(plugin_id);
    // No entry in the table gives nullopt, which differs from a known sidecar that is not running.
    if (it == snap.end()) return std::nullopt;
    engine_ace::SidecarStatus st;
    st.running = it->second.running;
    if (it->second.port) st.port = it->second.port;
    return st;
  }
  std::shared_ptr<sidecar::SidecarTransport> sidecar_transport() override {
    return std::make_shared<sidecar::SidecarTransport>(sidecars_->supervisor());
  }
  asio::awaitable<std::expected<std::string, std::string>> import_audio(engine_ace::AceImport take) override {
    // Audio and request are moved out of the take, which must not be read for them afterwards. The
    // plugin id, version and job id go along so that the library entry can be tied to the run that
    // made it.
    GeneratedTake g;
    g.audio = std::move(take.audio);
    g.request = std::move(take.request);
    g.facts = take.facts;
    g.engine_plugin_id = take.engine_id;
    g.engine_plugin_version = take.engine_version;
    g.generation_job_id = take.job_id;
    co_return co_await import_generated_track(library_, std::move(g));
  }
  asio::awaitable<std::expected<void, std::string>> record_provenance(std::string track_id,
                                                                      contract::GenerationRecord evidence) override {
    co_return co_await record_generation(library_, std::move(track_id), std::move(evidence));
  }
  asio::awaitable<std::expected<void, std::string>> remember_prompt(std::string prompt) override {
    // The qualifier is needed: inside the class the member of the same name hides the free
    // function that takes the library.
    co_return co_await host::remember_prompt(library_, std::move(prompt));
  }

 private:
  std::shared_ptr<SidecarHost> sidecars_;
  std::shared_ptr<library::LibraryService> library_;
};

// One object plays three roles, so the registry and the v2 drivers work from the same state. It
// must be owned by a shared_ptr, because v2_driver hands out shared_from_this(). Calling that from
// the constructor would throw, as no owner exists yet.
class CoreEngineHost final : public engine::EngineHost,
                             public engine_v2::EngineV2Host,
                             public engine::EngineProviderSource,
                             public std::enable_shared_from_this<CoreEngineHost> {
 public:
  CoreEngineHost(runtime::Runtime& rt, std::filesystem::path data_dir, std::shared_ptr<SidecarHost> sidecars,
                 std::shared_ptr<library::LibraryService> library, engine_v2::DriverOptions options)
      : rt_(rt),
        data_dir_(std::move(data_dir)),
        sidecars_(std::move(sidecars)),
        library_(std::move(library)),
        options_(std::move(options)),
        builtin_(engine_ace::AceDriver::create(std::make_shared<CoreAceHost>(sidecars_, library_), rt.executor())) {}

  // --- EngineHost ---
  std::vector<engine::InstalledPluginPair> installed_plugins() override {
    std::vector<engine::InstalledPluginPair> out;
    for (auto& [id, v] : plugins::plugin_versions(plugins::list_installed_plugins(sidecars_->plugin_context())))
      out.push_back({std::move(id), std::move(v)});
    return out;
  }
  std::optional<plugins::PluginManifest> load_plugin_manifest(const std::string& id,
                                                              const std::string& version) override {
    return plugins::load_compatible_plugin(sidecars_->plugin_context(), id, version);
  }
  std::expected<engine_v2::SignedEngineDescriptor, std::string> load_signed_descriptor(
      const std::string& id, const std::string& version, const plugins::PluginManifest& manifest) override {
    auto folder = plugins::plugin_version_dir(sidecars_->plugin_context().root, id, version);
    if (!folder) return std::unexpected(folder.error().text());
    // cache_ is passed in on each call, so descriptors can be reused between calls for the same
    // host.
    auto d = engine_v2::load_signed_descriptor(cache_, id, version, manifest, *folder);
    if (!d) return std::unexpected(d.error());
    // The first dereference opens the expected, the second follows the pointer inside it. The
    // caller receives a copy that does not depend on the cache entry.
    return **d;
  }
  bool sidecar_running(const std::string& id) override {
    auto snap = sidecar_snapshot();
    auto it = snap.find(id);
    // A plugin the snapshot does not list counts as not running.
    return it != snap.end() && it->second.running;
  }
  std::optional<std::string> compute_notice(const plugins::PluginManifest& manifest) override {
    auto sidecar = plugins::sidecar_manifest_from_plugin(manifest);
    const auto& fallback = sidecars_->supervisor()->config().gpu_fallback;
    // There is nothing to announce when the manifest describes no sidecar or when no GPU fallback
    // is configured.
    if (!sidecar || !fallback) return std::nullopt;
    return fallback->compute_notice(*sidecar);
  }
  plugins::PlatformTarget platform_target() override {
    return plugins::host_platform_target(sidecars_->plugin_context().host);
  }

  // --- EngineV2Host ---
  runtime::Runtime& runtime() override { return rt_; }
  std::filesystem::path staging_root() const override { return data_dir_ / "engine-staging"; }
  std::optional<std::string> active_plugin_version(const std::string& id) override {
    auto v = plugins::read_current_version(sidecars_->plugin_context().root, id);
    // An empty version is reported as none, so callers need to test only the optional.
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  std::filesystem::path plugin_version_folder(const std::string& id, const std::string& version) override {
    auto folder = plugins::plugin_version_dir(sidecars_->plugin_context().root, id, version);
    // An unusable id or version yields an empty path rather than an error, so the caller must
    // check for it before joining file names to it.
    return folder ? *folder : std::filesystem::path();
  }
  sidecar::HealthMap sidecar_snapshot() override { return sidecars_->sidecar_snapshot(); }
  std::shared_ptr<sidecar::SidecarTransport> sidecar_transport() override {
    return std::make_shared<sidecar::SidecarTransport>(sidecars_->supervisor());
  }
  asio::awaitable<std::expected<void, std::string>> start_plugin_sidecar(plugins::PluginManifest manifest) override {
    // The local copy lives in the coroutine frame and keeps the sidecar host alive until the start
    // has finished, even if this object goes away first. The manifest parameter stays in the frame
    // for the same reason.
    auto sidecars = sidecars_;
    co_return co_await sidecars->start_plugin_sidecar(manifest);
  }
  asio::awaitable<void> stop_plugin_sidecar(std::string id) override {
    // Held locally so that the supervisor survives the wait for the stop.
    auto supervisor = sidecars_->supervisor();
    co_await supervisor->stop_sidecar_b(std::move(id));
  }
  asio::awaitable<std::expected<std::string, std::string>> import_take(engine_v2::ImportedTake take) override {
    GeneratedTake g;
    g.audio = std::move(take.audio);
    g.request = std::move(take.request);
    g.facts = take.facts;
    g.engine_plugin_id = take.plugin_id;
    g.engine_plugin_version = take.plugin_version;
    g.generation_job_id = take.job_id;
    co_return co_await import_generated_track(library_, std::move(g));
  }
  // Has three outcomes: true when the preview was written, false when there was nothing to do, and
  // an error when the lookup or the write failed. False covers both another output role and a
  // track without media facts.
  asio::awaitable<std::expected<bool, std::string>> write_track_preview(
      std::string track_id, engine_api::EngineOutputRoleV2 role, std::vector<std::uint8_t> bytes) override {
    if (role != engine_api::EngineOutputRoleV2::Preview) co_return false;
    auto library = library_;
    // The lookup below needs a library that has finished getting ready, so this wait must come
    // first.
    co_await library::library_service_ready(library);
    auto facts = co_await library::resolve_track_media_facts(library, track_id);
    if (!facts) co_return std::unexpected(facts.error().text());
    if (!*facts) co_return false;
    // The preview sits beside the track's media file: for /lib/t1/take.flac it is
    // /lib/t1/preview.wav. The fixed name means that a second preview for the same folder replaces
    // the first.
    auto target = (*facts)->path.parent_path() / "preview.wav";
    std::string data(bytes.begin(), bytes.end());
    auto wrote = co_await storage::write_file_atomic(rt_, target, std::move(data),
                                                     storage::AtomicWriteOptions{});
    if (!wrote) co_return std::unexpected(wrote.error().text());
    co_return true;
  }
  asio::awaitable<std::expected<void, std::string>> record_take_provenance(
      std::string track_id, contract::GenerationRecord record) override {
    co_return co_await record_generation(library_, std::move(track_id), std::move(record));
  }
  // The outcome is dropped: remembering a prompt is a convenience, and its failure is not passed
  // to the driver.
  asio::awaitable<void> remember_prompt(std::string prompt) override {
    (void)co_await host::remember_prompt(library_, std::move(prompt));
  }
  void log_engine_warning(std::string message, json::Value fields) override {
    storage::log_warn(kEngineHostLogTarget, message, {{"fields", json::to_compact_string(fields)}});
  }

  // --- EngineProviderSource ---
  std::shared_ptr<engine_api::EngineDriver> builtin_driver() override { return builtin_; }
  std::shared_ptr<engine_api::EngineDriver> v2_driver(const std::string& plugin_id) override {
    // Builds a new driver on each call. Passing shared_from_this() gives the driver a counted
    // reference to this host instead of a bare pointer.
    return engine_v2::EngineV2Driver::create(plugin_id, shared_from_this(), options_);
  }
  std::optional<std::string> check_v2_request(const json::Value& request) override {
    return engine_v2::check_request_for_v2(request);
  }

 private:
  runtime::Runtime& rt_;
  std::filesystem::path data_dir_;
  std::shared_ptr<SidecarHost> sidecars_;
  std::shared_ptr<library::LibraryService> library_;
  engine_v2::DriverOptions options_;
  engine_v2::SignedDescriptorCache cache_;
  // Must stay declared after sidecars_ and library_. Members are initialised in declaration order,
  // and this one's initialiser reads both.
  std::shared_ptr<engine_api::EngineDriver> builtin_;
};

// The queue's engine-change admission, for the sidecar host's operations.
class QueueAdmission final : public EngineChangeAdmission {
 public:
  QueueAdmission(std::shared_ptr<QueueHost> queue, std::shared_ptr<SidecarHost> sidecars)
      : participant_(queue, std::move(sidecars)) {}
  asio::awaitable<std::expected<std::unique_ptr<sidecar::AdmissionGuard>, std::string>> admit_engine_change()
      override {
    co_return co_await participant_.begin_exclusive_admission();
  }

 private:
  QueueParticipant participant_;
};

// A missing argument reads as a default value instead of indexing past the end, which leaves the
// type check to the caller.
json::Value engine_arg(const json::Array& a, std::size_t i) { return i < a.size() ? a[i] : json::Value(); }

}  // namespace

// The options are copied, so the pointer has to be valid only during this call, and null selects
// the defaults. The runtime is kept by reference and must outlive the registry.
std::shared_ptr<engine::EngineRegistry> build_engine_registry(runtime::Runtime& rt,
                                                             const std::filesystem::path& data_dir,
                                                             std::shared_ptr<SidecarHost> sidecars,
                                                             std::shared_ptr<library::LibraryService> library,
                                                             const engine_v2::DriverOptions* driver_options) {
  auto host = std::make_shared<CoreEngineHost>(rt, data_dir, std::move(sidecars), std::move(library),
                                               driver_options ? *driver_options : engine_v2::DriverOptions{});
  auto defaults = std::make_shared<engine::EngineDefaults>(data_dir / "engine-defaults.json");
  // The host is passed twice because the registry takes the plugin view and the driver source as
  // separate arguments.
  return engine::EngineRegistry::create(rt, host, host, std::move(defaults));
}

std::expected<void, std::string> register_engine_channels(VerbRegistrar& verbs,
                                                          std::shared_ptr<engine::EngineRegistry> registry,
                                                          std::shared_ptr<SidecarHost> sidecars,
                                                          std::shared_ptr<QueueHost> queue,
                                                          std::filesystem::path /*data_dir*/) {
  using server::CallContext;
  using server::VerbResult;
  // Without a registry no engine verbs are added, and this counts as success.
  if (!registry) return {};
  // Shared by engine:info and engine:retry-gpu, so both answer in the same form. A coroutine
  // lambda reads its captures through the closure object, so the registered handlers must stay
  // alive while a call is in progress.
  auto info = [registry]() -> asio::awaitable<VerbResult> {
    auto i = co_await registry->engine_info();
    if (!i) co_return server::verb_err(i.error());
    co_return server::verb_ok(contract::engine_info_to_value(std::move(*i)));
  };
  if (auto r = verbs.add("engine:info", [info](CallContext, json::Array) { return info(); }); !r) return r;
  if (auto r = verbs.add("engine:list",
                         [registry](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           auto list = co_await registry->list_engine_summaries();
                           co_return server::verb_ok(contract::engine_list_to_value(std::move(list)));
                         });
      !r)
    return r;
  if (auto r = verbs.add(
          "engine:select",
          [registry](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
            json::Value id = engine_arg(args, 0);
            // Checked before any work is scheduled. The limit of 128 is in js_string_length units
            // rather than bytes: an id of exactly 128 passes and one of 129 is refused.
            if (!id.is_string() || id.as_string().empty() || json::js_string_length(id.as_string()) > 128)
              co_return server::verb_err("engine id is invalid");
            std::string plugin_id = id.as_string();
            // Capturing by reference works because this coroutine stays suspended, with plugin_id
            // in its frame, until the worker has finished.
            auto picked = co_await runtime::spawn_blocking(
                registry->runtime(), [&] { return registry->select_engine(plugin_id); });
            if (!picked) co_return server::verb_err(picked.error().text());
            // Read after the selection has succeeded, so the reply reflects the new choice and the
            // client needs no second call.
            auto list = co_await registry->list_engine_summaries();
            co_return server::verb_ok(contract::engine_list_to_value(std::move(list)));
          });
      !r)
    return r;
  if (auto r = verbs.add("engine:retry-gpu",
                         [info, sidecars, queue](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           // Passed by reference to the retry, so it has to stay in this frame
                           // until the await below completes.
                           QueueAdmission admission(queue, sidecars);
                           auto retried = co_await sidecars->retry_engine_gpu(admission);
                           if (!retried) co_return server::verb_err(retried.error());
                           co_return co_await info();
                         });
      !r)
    return r;
  if (auto r = verbs.add("perf:restartEngine",
                         [sidecars, queue](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           // A paused generation queue refuses the restart before admission is
                           // requested. With no queue or no coordinator there is no pause to
                           // respect.
                           if (auto c = queue ? queue->coordinator() : nullptr)
                             if (auto reason = c->generation_pause_reason()) co_return server::verb_err(*reason);
                           QueueAdmission admission(queue, sidecars);
                           auto restarted = co_await sidecars->restart_plugin_sidecars(admission);
                           if (!restarted) co_return server::verb_err(restarted.error());
                           co_return server::verb_ok();
                         });
      !r)
    return r;
  if (auto r = verbs.add(
          "engine:actions-probe",
          [registry, queue, sidecars](CallContext, json::Array) -> asio::awaitable<VerbResult> {
            auto coordinator = queue ? queue->coordinator() : nullptr;
            // Stays empty when there is no coordinator; the probe then runs without a permit, and
            // the release below is skipped.
            std::shared_ptr<sidecar::CoordinatorPermit> permit;
            if (coordinator) {
              auto p = co_await coordinator->acquire_engine_change_permit();
              // A refused permit ends the call before the selected engine is even looked up.
              if (!p) co_return server::verb_err(p.error().text());
              permit = *p;
            }
            auto selected = co_await runtime::spawn_blocking(registry->runtime(),
                                                             [&] { return registry->selected_engine_id(); });
            // This preset error is the answer when no engine is selected; otherwise the probe's
            // result replaces it.
            std::expected<contract::EngineActionsProbeEvidence, engine_ace::AceEngineError> outcome =
                std::unexpected(engine_ace::AceEngineError::engine("No engine is installed"));
            if (selected && !selected->empty()) {
              std::string id = *selected;
              auto version = co_await runtime::spawn_blocking(
                  registry->runtime(), [&] { return sidecars->installed_plugin_version(id); });
              // An exception from the probe is turned into an ordinary error, because letting it
              // escape here would skip the permit's release below.
              try {
                outcome = co_await sidecars->run_actions_probe(id, version);
              } catch (const std::exception& e) {
                outcome = std::unexpected(engine_ace::AceEngineError::engine(e.what()));
              }
            }
            // The hold ends whatever the probe's outcome.
            if (coordinator && permit) (void)co_await coordinator->release_coordinator_permit(permit);
            // The outcome is examined only after the release, so an early return for an error
            // cannot leave the permit held.
            if (!outcome) co_return server::verb_err(outcome.error().message);
            co_return server::verb_ok(contract::probe_evidence_to_value(*outcome));
          });
      !r)
    return r;
  if (auto r = verbs.add("engine:actions-evidence",
                         [sidecars](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           auto evidence = co_await sidecars->read_actions_evidence();
                           // Having no evidence yet is not an error; the optional is converted as
                           // it is.
                           co_return server::verb_ok(contract::optional_probe_evidence_to_value(evidence));
                         });
      !r)
    return r;
  return {};
}

}  // namespace vorel::host
