// The fixed registration order, checked on a started Core, and the refusal
// of a verb registered twice.

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorel/host/channels.hpp"
#include "vorel/host/core_start.hpp"
#include "vorel/host/core_stop.hpp"
#include "vorel/host/shell_config.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

using testing::TempDir;

// Built at first use and shared by the tests below, so a Core started on it has to be stopped
// before its test ends.
runtime::Runtime& rt() {
  static runtime::Runtime r(runtime::RuntimeOptions{2, 4});
  return r;
}

// The token is 64 characters long, above the minimum of 32 that a start demands.
CoreStartConfig config_for(const TempDir& dir) {
  return CoreStartConfig{dir.path(), std::string(64, 'a'), "Vorel", "0.1.0",
                         std::string(kNoBundledNodeRuntime)};
}

// Compared as a whole, order included: a verb that is added, dropped or moved in the Core needs
// the same change here. The numbers in the comments follow the steps of channel_steps, which the
// first test counts.
const std::vector<std::string> kFullOrder = {
    // 1 boot, 2 setup reset
    "app:getInfo", "update:get-status", "update:check-now", "storage:location", "skins:list",
    "setup:view", "catalog:list", "plugins:list", "plugins:install-queue",
    "setup:reset-to-recommended",
    // 3 library
    "library:list", "library:detail", "library:rename", "library:rate", "library:folders",
    "library:folder-create", "library:folder-rename", "library:folder-remove",
    "library:move-to-folder", "library:remove", "library:prompts", "library:prompt-star",
    "library:prompt-remove", "library:prompts-clear", "library:analysis", "library:media-observed",
    "library:reveal", "library:dragOut",
    // 4 queue
    "queue:snapshot", "queue:pause", "queue:resume", "queue:cancel", "queue:clear", "queue:edit",
    "queue:move", "queue:remove", "queue:reveal", "queue:discard-comparison", "queue:enqueue",
    "queue:compare", "queue:duplicate",
    // 5 engine
    "perf:info", "perf:set", "engine:info", "engine:list", "engine:select", "engine:retry-gpu",
    "perf:restartEngine", "engine:actions-probe", "engine:actions-evidence",
    "planner:capabilities",
    // 6 resource state
    "resource:state",
    // 7 plugins and adapters, 8 plugin packs
    "plugins:health", "adapters:list", "adapters:offers", "adapters:remove",
    "adapters:install-offer", "plugins:cancel-install", "plugins:install", "plugins:rollback",
    "plugins:remove", "plugins:model-licenses", "plugins:acknowledge-model-license",
    "plugins:model-license-log",
    // 9 processors, 10 stems
    "processors:detail", "processors:set-default", "processors:acknowledge",
    "processors:benchmarks", "processors:benchmark", "processors:results", "processors:settings",
    "processors:analyze", "processors:retry", "stems:snapshot", "stems:set-settings",
    "stems:track", "stems:split", "stems:cancel", "stems:remove",
    // 11 styles, pack state and training
    "training:packState", "styles:remove", "styles:index", "styles:download", "training:preflight", "training:visibility", "training:reserveName",
    "training:start", "training:list", "training:cancel", "training:resume",
    "training:deleteJob", "training:retryUpload",
    // 12 cloud, local model and text assist
    "cloud-providers:snapshot", "cloud-providers:save-key", "cloud-providers:remove-key",
    "cloud-providers:test", "cloud-providers:refresh-models", "cloud-providers:set-enabled",
    "cloud-providers:acknowledge-consent", "cloud-providers:set-task", "cloud-providers:set-default",
    "local-model:snapshot", "local-model:configure", "local-model:set-enabled", "local-model:test",
    "text-assist:options", "text-assist:generate", "text-assist:cancel",
    // 13 diagnostics, 14 renderer preferences
    "diag:getLevel", "diag:setLevel", "diag:send", "feedback:last-diag-ref",
    "renderer-prefs:get", "renderer-prefs:set",
    // 15 native gesture stubs
    "storage:choose-location", "storage:restart-to-apply", "update:install",
    "adapters:import-from-dialog", "adapters:run-compatibility-proof", "adapters:reveal",
    "adapters:reveal-compatibility-proof", "stems:reveal", "stems:drag-out", "stems:export",
    "processors:export-benchmark", "feedback:open", "training:scanFolder",
    // a harness's own verbs come after the fixed groups
    "test:extra"};

// Takes the Core over by value, so its parts are released at the end of this function at the
// latest. The lines that the shutdown writes to stderr are captured and dropped to keep them out
// of the test output.
void stop(StartedCore started) {
  CoreSlots slots;
  // The shutdown works on slots, not on a StartedCore, so the parts have to be moved there first.
  fill_core_slots(slots, std::move(started));
  ::testing::internal::CaptureStderr();
  shutdown_sequence(kShellConfig, slots, rt());
  (void)::testing::internal::GetCapturedStderr();
}

TEST(Channels, StepsAreNumberedOneToFifteen) {
  int expected = 1;
  // A gap, a repeat or a swap shows as a wrong number, and the group name in the message tells
  // where. With steps 1, 2, 4 the third check compares 4 with 3.
  for (const auto& step : channel_steps()) EXPECT_EQ(step.step, expected++) << step.group;
  // The counter ends one past the last step, so 16 means fifteen steps; the loop alone would not
  // notice steps missing at the end.
  EXPECT_EQ(expected, 16);
}

TEST(Channels, AStartedCoreRegistersTheFixedOrderThenTheHarnessVerbs) {
  TempDir dir;
  CoreStartHooks hooks;
  // The hook gets the same registrar as the fixed groups, so its verb ends up in the same list of
  // accepted names.
  hooks.extra_verbs = [](VerbRegistrar& verbs, const Wiring&) {
    return verbs.add("test:extra", [](server::CallContext, json::Array)
                                       -> boost::asio::awaitable<server::VerbResult> {
      co_return server::verb_ok();
    });
  };
  // A descriptor of -1 means that no listener was reserved.
  auto started = core_host_start_services(rt(), config_for(dir), -1, hooks);
  // The assertion leaves the test on failure, so the lines below can read the started Core.
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->wiring->registered_verbs, kFullOrder);
  // The temporary directory is still there at this point; it is declared before the Core and goes
  // away after it.
  stop(std::move(*started));
}

TEST(Channels, AVerbRegisteredTwiceFailsTheStartWithTheRegistrysText) {
  TempDir dir;
  CoreStartHooks hooks;
  // The fixed groups have already registered setup:view when this hook runs, so this one call is
  // the second registration. The hook passes the refusal on as its own result.
  hooks.extra_verbs = [](VerbRegistrar& verbs, const Wiring&) {
    return verbs.add("setup:view", [](server::CallContext, json::Array)
                                       -> boost::asio::awaitable<server::VerbResult> {
      co_return server::verb_ok();
    });
  };
  auto started = core_host_start_services(rt(), config_for(dir), -1, hooks);
  // There is nothing to stop here, because a failed start hands no Core to the caller.
  ASSERT_FALSE(started.has_value());
  // The text must arrive unchanged through the registrar, the hook and the start.
  EXPECT_EQ(started.error(), "Attempted to register a second handler for 'setup:view'");
}

}  // namespace
}  // namespace vorel::host
