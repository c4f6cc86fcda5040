/*
 * Registers the verbs for application info, updates, storage, setup, plugin lists, resource state,
 * training and diagnostics. The handlers run later, once per call, so they capture copies of what
 * they need from CoreHandles; the Runtime is held by reference and has to outlive them. A handler
 * with its answer at hand wraps it with ready, while the setup, storage, plugin list and pack
 * state handlers do their disk work through spawn_blocking and await it.
 * setup_reset_to_recommended stores a new default and then answers through setup_view, so both
 * setup verbs return the same shape.
 */
#include "vorel/host/boot_channels.hpp"

#include <cstdlib>
#include <set>

#include "vorel/engine/registry.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/hardware/recommend.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/diagnostics_host.hpp"
#include "vorel/host/plugin_host.hpp"
#include "vorel/host/plugin_roots.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/record.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/adapters.hpp"
#include "vorel/host/adapter_verbs.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/storage/diag_state.hpp"

namespace vorel::host {

namespace asio = boost::asio;
using server::CallContext;
using server::VerbResult;

namespace {

constexpr std::string_view kGenerateOperation = "music.generate";

// Lets a handler with nothing to wait for return the awaitable type. r is taken by value because
// an asio awaitable starts only when awaited, and a reference could dangle by then.
asio::awaitable<VerbResult> ready(VerbResult r) {
  co_return r;
}

// Shares the host's prober with the setup verbs when there is one; without it, each call here asks
// for a new one.
std::shared_ptr<hardware::HardwareProber> prober_of(const CoreHandles& core) {
  if (core.host && core.host->hardware) return core.host->hardware;
  return hardware::new_hardware_prober();
}

std::filesystem::path defaults_path(const std::filesystem::path& default_data_dir) {
  return default_data_dir / "engine-defaults.json";
}

// What the view reads from disk: the installed ids with an active version
// and the stored default.
struct SetupDisk {
  json::Array installed;
  std::optional<std::string> default_engine;
};

// setup_view runs this through spawn_blocking. The data folder settings are taken from the
// environment on each call, while plugins:list uses the copy captured at registration.
std::expected<SetupDisk, std::string> read_setup_disk(const CoreIdentity& identity,
                                                      const std::filesystem::path& default_data_dir) {
  auto roots = resolve_plugin_roots(identity, storage::data_dir_config_from_env(default_data_dir));
  if (!roots) return std::unexpected(roots.error());
  SetupDisk disk;
  // An id without an active version, or with an empty one, is left out: with "a" at version 1.0
  // and "b" without a version, installed is ["a"].
  for (const auto& p : plugins::list_installed_plugins(roots->store))  // ascending id
    if (p.current && !p.current->empty()) disk.installed.emplace_back(p.id);
  // A fresh store: the view always reads the file as it is now.
  engine::EngineDefaults fresh(defaults_path(default_data_dir));
  disk.default_engine = fresh.engine_default_for_operation(kGenerateOperation);
  return disk;
}

}  // namespace

// Versions the host cannot tell become "unknown", so those keys hold a string either way.
// officialBuild needs the exact text: VOREL_OFFICIAL_BUILD set to "true" gives true, while "1",
// "TRUE" or an unset variable gives false.
json::Value app_info(const CoreIdentity& identity, std::string_view arch) {
  auto versions = read_host_versions(identity);
  const char* official = std::getenv("VOREL_OFFICIAL_BUILD");
  json::Object o;
  o.push_back("name", identity.product_name);
  o.push_back("version", identity.version);
  o.push_back("electron", versions.shell.value_or("unknown"));
  o.push_back("chrome", versions.webview.value_or("unknown"));
  o.push_back("node", versions.node.value_or("unknown"));
  o.push_back("platform", "linux");
  o.push_back("arch", std::string(arch));
  o.push_back("packaged", identity.packaged);
  o.push_back("officialBuild", official != nullptr && std::string_view(official) == "true");
  return json::Value(std::move(o));
}

// All parameters but rt are taken by value, because they must stay valid across the co_await
// points. The hardware is probed first and the disk read after it; a disk error replaces the whole
// view, so the caller never gets a partial one.
asio::awaitable<VerbResult> setup_view(runtime::Runtime& rt,
                                       std::shared_ptr<hardware::HardwareProber> prober,
                                       CoreIdentity identity, std::filesystem::path default_data_dir) {
  auto probing = hardware::probe_hardware_report(prober);
  auto report = co_await std::move(probing);
  auto recommendation = hardware::recommend_engine_setup(*report);
  std::string summary = hardware::hardware_report_notes(*report);
  if (summary.empty()) summary = "No graphics card detected";
  auto reading = runtime::spawn_blocking(
      rt, [identity, default_data_dir] { return read_setup_disk(identity, default_data_dir); });
  auto disk = co_await std::move(reading);
  if (!disk) co_return server::verb_err(std::move(disk.error()));
  json::Object view;
  view.push_back("hardware", std::move(summary));
  view.push_back("recommendation", json::to_value(recommendation));
  // Without a stored default the key is still present, with a null value.
  view.push_back("defaultEngine",
                 disk->default_engine ? json::Value(*disk->default_engine) : json::Value());
  view.push_back("installed", json::Value(std::move(disk->installed)));
  co_return server::verb_ok(json::Value(std::move(view)));
}

// Probes, chooses, stores and then builds the view. The view has to come last because it reads the
// defaults file afresh and so reports what was just stored. setup_view also asks for its own
// hardware report, so the one taken here serves only the choice.
asio::awaitable<VerbResult> setup_reset_to_recommended(
    runtime::Runtime& rt, std::shared_ptr<hardware::HardwareProber> prober, CoreIdentity identity,
    std::filesystem::path default_data_dir, std::shared_ptr<engine::EngineDefaults> defaults) {
  auto probing = hardware::probe_hardware_report(prober);
  auto report = co_await std::move(probing);
  auto recommendation = hardware::recommend_engine_setup(*report);
  std::optional<std::string> recommended;
  if (recommendation.choice) recommended = recommendation.choice->engine_id;
  auto storing = runtime::spawn_blocking(
      rt, [identity, default_data_dir, defaults, recommended]() -> std::expected<void, std::string> {
        auto roots =
            resolve_plugin_roots(identity, storage::data_dir_config_from_env(default_data_dir));
        if (!roots) return std::unexpected(roots.error());
        // Unlike the view's installed list, this set keeps ids without an active version, so such
        // an engine can become the default although the view does not list it as installed.
        std::set<std::string> ids;  // with or without an active version
        for (auto& p : plugins::list_installed_plugins(roots->store)) ids.insert(std::move(p.id));
        std::optional<std::string> engine;
        // Only an installed engine is taken. With "x" recommended and just "y" installed, or with
        // no recommendation at all, engine stays empty and set_engine_default receives the empty
        // value rather than "y".
        if (recommended && ids.contains(*recommended)) engine = recommended;
        auto set = defaults->set_engine_default(kGenerateOperation, engine);
        if (!set) return std::unexpected(set.error().text());
        return {};
      });
  auto stored = co_await std::move(storing);
  // A failed store ends the call with its error, and no view is built.
  if (!stored) co_return server::verb_err(std::move(stored.error()));
  auto view = setup_view(rt, std::move(prober), std::move(identity), std::move(default_data_dir));
  co_return co_await std::move(view);
}

// Adds the verbs one at a time and returns the first error; verbs added before it are not taken
// back here. Where core.plugins is null, the verbs that need it are left out and this still counts
// as success.
std::expected<void, std::string> register_boot_channels(VerbRegistrar& verbs,
                                                        const CoreHandles& core) {
  runtime::Runtime& rt = *core.rt;
  const CoreIdentity identity = core.identity;
  const storage::DataDirConfig data_dir = core.data_dir;
  const std::filesystem::path default_dir = core.default_data_dir;
  // Read once at registration; app:getInfo calls reuse the value.
  const std::string arch = hardware::SystemHostEnv().arch();

  if (auto r = verbs.add("app:getInfo",
                         [identity, arch](CallContext, json::Array) {
                           return ready(server::verb_ok(app_info(identity, arch)));
                         });
      !r)
    return r;
  // This build has no updater: no update source, nothing to report.
  const std::string update_source = identity.update_source;
  const bool packaged = identity.packaged;
  if (auto r = verbs.add("update:get-status",
                         [update_source, packaged](CallContext, json::Array) {
                           return ready(server::update_get_status_answer(update_source, packaged));
                         });
      !r)
    return r;
  if (auto r = verbs.add("update:check-now",
                         [update_source, packaged](CallContext, json::Array) {
                           return ready(server::update_check_now_answer(update_source, packaged));
                         });
      !r)
    return r;
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the stored
  // handler has to exist while a call uses them. The inner lambda takes its own copy of data_dir
  // for the blocking task.
  if (auto r = verbs.add("storage:location",
                         [&rt, data_dir](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           auto view_task = runtime::spawn_blocking(
                               rt, [data_dir] { return storage::storage_location_view(data_dir); });
                           auto view = co_await std::move(view_task);
                           if (!view) co_return server::verb_err(view.error().text());
                           co_return server::verb_ok(storage::storage_location_to_json(*view));
                         });
      !r)
    return r;
  if (core.plugins) {
    if (auto r = register_skins_list_verb(verbs, core.plugins); !r) return r;
  }
  auto prober = prober_of(core);
  if (auto r = verbs.add("setup:view",
                         [&rt, prober, identity, default_dir](CallContext, json::Array) {
                           return setup_view(rt, prober, identity, default_dir);
                         });
      !r)
    return r;
  if (core.plugins) {
    if (auto r = register_catalog_list_verb(verbs, core.plugins); !r) return r;
  }
  // Resolving the roots and listing the plugins both run as one blocking task. No filter on the
  // active version is applied here, unlike in read_setup_disk.
  if (auto r = verbs.add(
          "plugins:list",
          [&rt, identity, data_dir](CallContext, json::Array) -> asio::awaitable<VerbResult> {
            auto listed_task = runtime::spawn_blocking(
                rt, [identity, data_dir]() -> std::expected<json::Value, std::string> {
                  auto roots = resolve_plugin_roots(identity, data_dir);
                  if (!roots) return std::unexpected(roots.error());
                  return installed_plugins_to_json(plugins::list_installed_plugins(roots->store));
                });
            auto listed = co_await std::move(listed_task);
            if (!listed) co_return server::verb_err(std::move(listed.error()));
            co_return server::verb_ok(std::move(*listed));
          });
      !r)
    return r;
  if (core.plugins) {
    if (auto r = register_install_queue_verb(verbs, core.plugins); !r) return r;
  }
  return {};
}

std::expected<void, std::string> register_setup_reset(VerbRegistrar& verbs,
                                                      const CoreHandles& core) {
  runtime::Runtime& rt = *core.rt;
  // Prefers the store the engine already holds, so that both work through one object. Without one,
  // a new store is opened on the same file that setup_view reads.
  std::shared_ptr<engine::EngineDefaults> defaults =
      core.engine ? core.engine->defaults_store() : nullptr;
  if (!defaults)
    defaults = std::make_shared<engine::EngineDefaults>(defaults_path(core.default_data_dir));
  return verbs.add("setup:reset-to-recommended",
                   [&rt, prober = prober_of(core), identity = core.identity,
                    default_dir = core.default_data_dir, defaults](CallContext, json::Array) {
                     return setup_reset_to_recommended(rt, prober, identity, default_dir, defaults);
                   });
}

std::expected<void, std::string> register_resource_state(VerbRegistrar& verbs,
                                                         const CoreHandles& core) {
  // Guards the core.host dereference below. Without the engine group the verb is absent and the
  // result is success.
  if (!has_engine_group(core)) return {};
  return verbs.add("resource:state", [coordinator = core.host->coordinator](CallContext,
                                                                           json::Array) {
    return ready(
        server::verb_ok(sidecar::serialize_resource_state(coordinator->coordinator_resource_state())));
  });
}

// The pack state and style registrations run with or without a library; the verbs in
// kTrainingVerbNames are added only when there is one.
std::expected<void, std::string> register_training_channels(VerbRegistrar& verbs,
                                                            const CoreHandles& core) {
  runtime::Runtime& rt = *core.rt;
  if (auto r = verbs.add("training:packState",
                         [&rt, identity = core.identity, data_dir = core.data_dir](
                             CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           auto state_task = runtime::spawn_blocking(
                               rt, [identity, data_dir] { return training_pack_state(identity, data_dir); });
                           auto state = co_await std::move(state_task);
                           if (!state) co_return server::verb_err(std::move(state.error()));
                           co_return server::verb_ok(training_pack_state_to_json(*state));
                         });
      !r)
    return r;
  if (auto r = register_style_remove(verbs, core); !r) return r;
  if (auto r = register_style_channels(verbs, core); !r) return r;
  if (!core.library.library) return {};
  for (std::string_view verb : kTrainingVerbNames) {
    auto r = verbs.add(verb, [library = core.library, name = std::string(verb)](
                                 CallContext, json::Array args) -> asio::awaitable<VerbResult> {
      // Asked on each call, not at registration, so a refusal reaches the caller as this verb's
      // error while the verb itself stays registered.
      auto training = require_training(library);
      if (!training) co_return server::verb_err(refusal_text(training.error()));
      // Held in a local so that the service stays alive in the coroutine frame until the awaited
      // call has finished.
      auto service = std::move(*training);
      auto call = service->call(name, std::move(args));
      co_return co_await std::move(call);
    });
    if (!r) return r;
  }
  return {};
}

// With a diagnostics service and a Runtime, the service verbs are registered alone. Otherwise the
// folder form below adds its four verbs, which work on the default data folder.
std::expected<void, std::string> register_diag_verbs(VerbRegistrar& verbs, const CoreHandles& core) {
  if (core.diagnostics && core.rt) return register_diag_service_verbs(verbs, *core.rt, core.diagnostics);
  const std::filesystem::path folder = core.default_data_dir;
  if (auto r = verbs.add("diag:getLevel", server::diag_get_level_verb(folder)); !r) return r;
  if (auto r = verbs.add("diag:setLevel", server::diag_set_level_verb(folder)); !r) return r;
  // Folder form: this build has no diagnostics service, so nothing is ever
  // uploaded; the level decides which refusal the page sees.
  if (auto r = verbs.add("diag:send",
                         [folder](CallContext, json::Array args) {
                           const json::Value& note = server::arg_at(args, 0);
                           // The note is checked before the level, so a number as note gives "note
                           // is invalid" even when diagnostics are off. Null and strings pass.
                           if (!note.is_null() && !note.is_string())
                             return ready(server::verb_err("note is invalid"));
                           // Read on each call, so a change to the file counts from the next
                           // diag:send on. Both outcomes are errors: off gives kDiagOffText, other
                           // levels give kDiagUnavailableText.
                           auto level = storage::read_diag_level_file(folder);
                           return ready(server::verb_err(std::string(
                               level == storage::DiagLevel::off ? kDiagOffText
                                                                : kDiagUnavailableText)));
                         });
      !r)
    return r;
  return verbs.add("feedback:last-diag-ref", server::feedback_last_diag_ref_verb(folder));
}

}  // namespace vorel::host
