/*
 * Holds the ordered table of registration steps and runs it against a VerbRegistrar.
 * register_all_channels walks channel_steps, asks holds whether the CoreHandles meet a step's
 * condition, and calls the step's function. The small group functions give registration calls with
 * differing parameters the one signature the table needs. Some of them use parts of the core
 * without a check of their own and depend on the condition in the table.
 */
#include "vorel/host/channels.hpp"

#include "vorel/host/adapter_verbs.hpp"

#include "vorel/host/boot_channels.hpp"
#include "vorel/host/cloud_wiring.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/engine_host.hpp"
#include "vorel/host/gesture_stubs.hpp"
#include "vorel/host/hardware_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/plugin_host.hpp"
#include "vorel/host/processor_host.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/renderer_prefs.hpp"
#include "vorel/host/stem_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/library/verbs.hpp"

namespace vorel::host {

namespace {

using Result = std::expected<void, std::string>;

// The handlers are built for this one library and moved into the registrar. The step's Library
// condition keeps the pointer from being null here.
Result library_group(VerbRegistrar& verbs, const CoreHandles& core) {
  for (auto& [name, handler] : library::library_verb_handlers(core.library.library))
    if (auto r = verbs.add(name, std::move(handler)); !r) return r;
  return {};
}

// Uses core.host unchecked, so it may run only under the EngineGroup condition.
Result queue_group(VerbRegistrar& verbs, const CoreHandles& core) {
  return register_queue_channels(verbs, core.host->queue);
}

// perf:info and perf:set always; the engine verbs with an engine registry;
// planner:capabilities always.
Result engine_group(VerbRegistrar& verbs, const CoreHandles& core) {
  if (auto r = register_perf_verbs(verbs, *core.rt, core.default_data_dir); !r) return r;
  if (has_engine_group(core)) {
    if (auto r = register_engine_channels(verbs, core.engine, core.host->sidecars,
                                          core.host->queue, core.default_data_dir);
        !r)
      return r;
  }
  // Null when there is no host; the planner verb is registered all the same.
  auto prober = core.host ? core.host->hardware : nullptr;
  // The installed plugins live where the data folder is.
  return register_planner_verb(verbs, *core.rt, prober,
                               core.host ? core.host->options.user_data_folder()
                                         : core.default_data_dir);
}

// plugins:health with the engine group, then the adapter verbs.
Result plugin_adapter_group(VerbRegistrar& verbs, const CoreHandles& core) {
  // If either part is missing, only plugins:health is skipped; the adapter registration still
  // runs.
  if (core.plugins && has_engine_group(core))
    if (auto r = register_plugins_health_verb(verbs, core.plugins); !r) return r;
  return register_adapter_verbs(verbs, core);
}

Result plugin_pack_group(VerbRegistrar& verbs, const CoreHandles& core) {
  // Having no plugin host counts as success with nothing added.
  if (!core.plugins) return {};
  return register_plugin_pack_channels(verbs, core.plugins, has_engine_group(core));
}

Result processor_group(VerbRegistrar& verbs, const CoreHandles& core) {
  return register_processor_channels(verbs, *core.rt, core.library,
                                     core.host->sidecars->plugin_context());
}

Result stem_group(VerbRegistrar& verbs, const CoreHandles& core) {
  return register_stem_channels(verbs, core.library.bridge);
}

// The cloud-providers, local-model and text-assist verbs.
Result cloud_group(VerbRegistrar& verbs, const CoreHandles& core) {
  return register_cloud_and_assist_channels(verbs, core);
}

Result renderer_prefs_group(VerbRegistrar& verbs, const CoreHandles& core) {
  return register_renderer_prefs_verbs(verbs, *core.rt, core.default_data_dir);
}

Result gesture_stub_group(VerbRegistrar& verbs, const CoreHandles&) {
  return register_native_gesture_stubs(verbs);
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new condition. At run time such a value gives false and its step is skipped.
bool holds(ChannelCondition c, const CoreHandles& core) {
  switch (c) {
    case ChannelCondition::Always:
      return true;
    case ChannelCondition::Library:
      return core.library.library != nullptr;
    case ChannelCondition::EngineGroup:
      return has_engine_group(core);
  }
  return false;
}

}  // namespace

const std::vector<ChannelStep>& channel_steps() {
  using C = ChannelCondition;
  // Built once on first use, then shared by reference. The order of the entries is the order of
  // registration; register_all_channels does not look at the numbers. A core with neither library
  // nor engine group runs steps 1, 2, 5, 7, 8 and 11 to 15 and skips 3, 4, 6, 9 and 10. A step
  // marked Always may still test for parts itself, as engine_group does.
  static const std::vector<ChannelStep> steps = {
      {1, "boot", C::Always, register_boot_channels},
      {2, "setup reset", C::Always, register_setup_reset},
      {3, "library", C::Library, library_group},
      {4, "queue", C::EngineGroup, queue_group},
      {5, "engine", C::Always, engine_group},
      {6, "resource state", C::EngineGroup, register_resource_state},
      {7, "plugins and adapters", C::Always, plugin_adapter_group},
      {8, "plugin packs", C::Always, plugin_pack_group},
      {9, "processors", C::Library, processor_group},
      {10, "stems", C::Library, stem_group},
      {11, "styles, pack state and training", C::Always, register_training_channels},
      {12, "cloud, local model and text assist", C::Always, cloud_group},
      {13, "diagnostics", C::Always, register_diag_verbs},
      {14, "renderer preferences", C::Always, renderer_prefs_group},
      {15, "native gesture stubs", C::Always, gesture_stub_group},
  };
  return steps;
}

std::expected<void, std::string> register_all_channels(VerbRegistrar& verbs,
                                                       const CoreHandles& core) {
  for (const auto& step : channel_steps()) {
    // An unmet condition is not an error; the step's verbs are simply absent.
    if (!holds(step.condition, core)) continue;
    // The first error ends the walk and its text goes to the caller unchanged; steps that already
    // ran are not undone.
    if (auto r = step.run(verbs, core); !r) return r;
  }
  return {};
}

}  // namespace vorel::host
