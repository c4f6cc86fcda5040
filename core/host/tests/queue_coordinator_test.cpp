/*
 * Checks how the generation queue, the sidecar host and the coordinator share the GPU between
 * takes, trainings and engine changes. The fixture builds a real queue over a test engine and puts
 * the coordinator around it. Tests then call queue verbs through the registry, take and release
 * permits, and watch the event bus for resource:state and queue:snapshot. A hold makes the verbs
 * that add takes answer with its reason, and a queue that is not empty refuses a hold in turn.
 * Subscriptions are made before the action whose events a test waits for.
 */
#include "vorel/host/queue_coordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "test_support.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/proof_engine_host.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/verb_registry.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

namespace vorel::host {
namespace {

namespace asio = boost::asio;
using Pred = std::function<bool(const json::Value&)>;
using sidecar::SidecarCoordinator;
using test_support::TestEngineProvider;

json::Value request() {
  return json::Value(json::Object{{"prompt", json::Value("p")},
                                  {"durationSec", json::Value(30)},
                                  {"preset", json::Value("turbo")}});
}

// A missing or non-string field gives a marker text, so a comparison fails with a readable message
// and no bad access.
std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : "<absent>";
}

// The real queue over the test engine, a real sidecar host with no plugin
// installed, and the coordinator built around them.
struct QueueCoordinator : ::testing::Test {
  // The order of these members matters. They are destroyed from last to first, so the coordinator,
  // queue and sidecar host go before the runtime, bus and folder they were built with.
  testing::TempDir dir;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  server::EventBus events;
  server::VerbRegistry registry;
  std::shared_ptr<TestEngineProvider> provider = std::make_shared<TestEngineProvider>();
  std::shared_ptr<SidecarHost> sidecars;
  std::shared_ptr<QueueHost> queue;
  std::shared_ptr<SidecarCoordinator> coordinator;

  // The queue and the sidecar host come first because the coordinator is built from both. The
  // queue is marked ready last, once its verbs are registered.
  void SetUp() override {
    sidecars = make_sidecars();
    queue = QueueHost::build(rt, dir.path(), provider, events, nullptr);
    coordinator = build_queue_coordinator(rt, queue, sidecars, events);
    VerbRegistrar verbs(registry);
    ASSERT_TRUE(register_queue_channels(verbs, queue).has_value());
    queue->mark_queue_ready();
  }
  void TearDown() override {
    (void)runtime::block_on(rt, sidecars->supervisor()->stop_all_sidecars());
  }

  std::shared_ptr<SidecarHost> make_sidecars() {
    // The plugin store takes its folder from the supervisor's config, so both look in the same
    // place.
    auto config = host_supervisor_config(dir.path(), std::nullopt);
    auto supervisor = sidecar::SidecarSupervisor::create(config, rt.executor());
    return std::make_shared<SidecarHost>(
        supervisor, plugins::PluginStoreContext{config.plugins_root, {"1.0.0", std::nullopt, true}},
        rt);
  }

  // Finds the verb in the registry instead of calling the queue directly, so a refusal placed in
  // front of the queue is seen too. value() removes only block_on's layer; the verb's own success
  // or error stays in the result.
  server::VerbResult call(const std::string& verb, json::Array args = {}) {
    auto handler = registry.get(verb);
    EXPECT_TRUE(handler) << verb;
    return runtime::block_on(rt, handler->call({}, std::move(args))).value();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt, std::move(op)).value();
  }

  // The channel and predicate are taken by value and so live in the coroutine's frame. The
  // subscriber is only pointed to and must outlive the wait.
  static asio::awaitable<json::Value> next_matching(server::EventSubscriber* sub,
                                                    std::string channel, Pred pred) {
    for (;;) {
      auto r = co_await sub->recv();
      if (r.kind == server::BusReceive::Kind::Event) {
        if (r.event->channel == channel && pred(r.event->payload)) co_return r.event->payload;
      } else if (r.kind != server::BusReceive::Kind::Lagged) {
        // A lagged subscriber just reads on, but any other non-event ends the wait with a null
        // value, so the test does not wait forever.
        co_return json::Value();
      }
    }
  }
  // Waits for the next event on `channel` whose payload passes `pred`.
  json::Value wait_event(server::EventSubscriber& sub, const std::string& channel, Pred pred) {
    // Passing the local address is fine because run blocks until the coroutine has finished.
    return run(next_matching(&sub, channel, std::move(pred)));
  }
  // Skips other states on the way, so it suits tests that care about reaching a state and not
  // about the exact sequence.
  json::Value wait_resource_state(server::EventSubscriber& sub, const std::string& state) {
    return wait_event(sub, "resource:state",
                      [state](const json::Value& v) { return text_at(v, "state") == state; });
  }
};

TEST_F(QueueCoordinator, ParticipantTakesTheQueuesCompatibilityProofHold) {
  QueueParticipant participant(queue, sidecars);
  auto guard = run(participant.begin_exclusive_admission());
  ASSERT_TRUE(guard.has_value());
  // It is the queue's engine hold: admission waits for its release.
  EXPECT_EQ(call("queue:enqueue", {request()}).error(),
            "generation admission is paused for an engine change");
  // Release is awaited explicitly, so the hold has ended before the next verb is called.
  EXPECT_TRUE(run((*guard)->release()).has_value());
  // Paused first, so that the new take stays queued and is not started, which keeps the queue
  // non-empty for the refusals below.
  ASSERT_TRUE(call("queue:pause").has_value());
  ASSERT_TRUE(call("queue:enqueue", {request()}).has_value());

  auto refused = run(participant.begin_exclusive_admission());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "empty the generation queue before running an engine compatibility proof");
  // The coordinator turns that refusal into the training's own text.
  auto training = run(coordinator->acquire_training_permit());
  ASSERT_FALSE(training.has_value());
  EXPECT_EQ(training.error().text(),
            "Training waits until the generation queue is empty. Finish, cancel, or clear queued "
            "takes first.");
  // The refused permit leaves no hold behind.
  EXPECT_EQ(coordinator->generation_pause_reason(), std::nullopt);
}

TEST_F(QueueCoordinator, ParticipantChecksTheStoredQueueBeforeItFirstStarted) {
  // Pausing keeps the entry pending, so it is still in the stored queue when the second one is
  // built.
  ASSERT_TRUE(call("queue:pause").has_value());
  ASSERT_TRUE(call("queue:enqueue", {request()}).has_value());
  // A second queue over the same file, not started yet.
  auto fresh = QueueHost::build(rt, dir.path(), provider, events, nullptr);
  fresh->mark_queue_ready();
  QueueParticipant participant(fresh, sidecars);
  // The refusal has to come from the stored entry, since this queue object never received an
  // enqueue call.
  auto refused = run(participant.begin_exclusive_admission());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "empty the generation queue before running an engine compatibility proof");
}

TEST_F(QueueCoordinator, ParticipantPassesEngineRequestsAndTheClockOn) {
  QueueParticipant participant(queue, sidecars);
  // No engine installed: nothing to stop, and starting none succeeds.
  EXPECT_EQ(run(participant.free_gpu()), false);
  EXPECT_TRUE(run(participant.restore_gpu()).has_value());
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = participant.now_unix_ms();
  // The pair of bounds also fixes the unit: a value in seconds would be about a thousand times
  // smaller and fall below the first one.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60'000);
}

TEST_F(QueueCoordinator, ParticipantOfAQueueThatIsGoneRefuses) {
  std::weak_ptr<QueueHost> gone;
  {
    auto other = QueueHost::build(rt, dir.path(), provider, events, nullptr);
    // The weak pointer is all that remains after this block, so the participant finds no queue and
    // must answer with a text.
    gone = other;
  }
  QueueParticipant participant(gone, sidecars);
  auto refused = run(participant.begin_exclusive_admission());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the generation queue has shut down");
}

TEST_F(QueueCoordinator, ActivityFollowsTheRunningTakeAndIsPublished) {
  auto sub = events.subscribe();
  // Accepts the very next event on the channel, so an extra or misplaced state change fails the
  // test and is not skipped.
  auto any = [](const json::Value&) { return true; };
  EXPECT_EQ(coordinator->coordinator_resource_state().state, "idle");
  ASSERT_TRUE(call("queue:enqueue", {request()}).has_value());
  // Waits until the engine has really been given the take, since enqueue can return before that.
  run(provider->wait_started(1));
  // Each change reaches the bus once, in order: the running take's
  // republished snapshots change nothing.
  auto generating = wait_event(sub, "resource:state", any);
  EXPECT_EQ(text_at(generating, "state"), "generating");
  EXPECT_TRUE(generating.find("detail")->is_null());
  EXPECT_EQ(coordinator->coordinator_resource_state().state, "generating");
  EXPECT_EQ(coordinator->generation_pause_reason(), std::nullopt);

  provider->finish(0);
  auto idle = wait_event(sub, "resource:state", any);
  EXPECT_EQ(text_at(idle, "state"), "idle");
  // Equal times are allowed, because both changes may fall within the same clock tick.
  EXPECT_GE(idle.find("since")->to_double(), generating.find("since")->to_double());
  EXPECT_EQ(coordinator->coordinator_resource_state().state, "idle");
}

TEST_F(QueueCoordinator, ACoordinatorHoldRefusesOnlyTheVerbsThatAddTakes) {
  auto sub = events.subscribe();
  // Taken while the queue is empty, as a queue with entries would refuse it.
  auto permit = run(coordinator->acquire_engine_change_permit());
  ASSERT_TRUE(permit.has_value());
  auto held = wait_resource_state(sub, "engine-mutation");
  EXPECT_EQ(text_at(held, "detail"), "An engine change is in progress.");

  // No entry x exists, yet duplicate answers with the hold's text. The hold is therefore checked
  // before the queue looks at the arguments.
  for (const auto& [verb, args] : std::vector<std::pair<std::string, json::Array>>{
           {"queue:enqueue", {request()}},
           {"queue:duplicate", {json::Value("x")}},
           {"queue:compare", {request(), json::Value()}}})
    EXPECT_EQ(call(verb, args).error(), "An engine change is in progress.") << verb;
  // The others reach the queue: its own answers, not the hold's.
  EXPECT_EQ(call("queue:move", {json::Value("x"), json::Value(0)}).error(),
            "queue entry x is not pending");
  EXPECT_TRUE(call("queue:pause").has_value());
  EXPECT_TRUE(call("queue:snapshot").has_value());

  ASSERT_TRUE(run(coordinator->release_coordinator_permit(*permit)).has_value());
  // The next enqueue is tried only after idle has been published.
  wait_resource_state(sub, "idle");
  EXPECT_TRUE(call("queue:enqueue", {request()}).has_value());
}

TEST_F(QueueCoordinator, AProofHostDroppedWithItsHoldGivesGenerationBack) {
  // Only the members that this test needs are filled in; the rest of the core stays at its
  // defaults.
  auto core = std::make_shared<CoreHost>();
  core->sidecars = sidecars;
  core->coordinator = coordinator;
  auto sub = events.subscribe();
  auto host = std::make_shared<CoreProofEngineHost>(rt, core, dir.path());
  ASSERT_TRUE(run(host->begin_engine_change()).has_value());
  auto held = wait_resource_state(sub, "engine-mutation");
  EXPECT_EQ(text_at(held, "detail"), "An engine change is in progress.");
  EXPECT_EQ(call("queue:enqueue", {request()}).error(), "An engine change is in progress.");

  // Dropped mid-run (the Core stopping, the task dropped): both the
  // coordinator's count and the queue's own hold end.
  host.reset();
  // A destructor cannot await, so the end of the hold may come after reset returns. The test waits
  // for the published state before it asks the queue again.
  wait_resource_state(sub, "idle");
  EXPECT_EQ(coordinator->generation_pause_reason(), std::nullopt);
  ASSERT_TRUE(call("queue:enqueue", {request()}).has_value());
  // An accepted take could still be kept waiting. Reaching the engine shows that the queue's own
  // hold has ended too.
  run(provider->wait_started(1));
}

TEST_F(QueueCoordinator, AProofHostEndsItsHoldOnce) {
  auto core = std::make_shared<CoreHost>();
  core->sidecars = sidecars;
  core->coordinator = coordinator;
  CoreProofEngineHost host(rt, core, dir.path());
  // Ending is allowed without a matching begin, so a caller can clean up without tracking whether
  // the begin succeeded.
  run(host.end_engine_change());  // nothing held: nothing changes
  EXPECT_EQ(coordinator->generation_pause_reason(), std::nullopt);
  ASSERT_TRUE(run(host.begin_engine_change()).has_value());
  EXPECT_EQ(coordinator->generation_pause_reason(), "An engine change is in progress.");
  run(host.end_engine_change());
  // A repeated end must not release a second time; the pause reason stays empty and takes still
  // start afterwards.
  run(host.end_engine_change());
  EXPECT_EQ(coordinator->generation_pause_reason(), std::nullopt);
  ASSERT_TRUE(call("queue:enqueue", {request()}).has_value());
  run(provider->wait_started(1));
}

TEST_F(QueueCoordinator, AProofHostRefusesWhileATrainingHoldsTheGpu) {
  auto core = std::make_shared<CoreHost>();
  core->sidecars = sidecars;
  core->coordinator = coordinator;
  // The training permit is granted because nothing is queued. It then stands in the way of the
  // engine change.
  auto training = run(coordinator->acquire_training_permit());
  ASSERT_TRUE(training.has_value());
  CoreProofEngineHost host(rt, core, dir.path());
  auto begun = run(host.begin_engine_change());
  ASSERT_FALSE(begun.has_value());
  // The coordinator's reason reaches the caller of the proof host as it is.
  EXPECT_EQ(begun.error(), "A training is already running.");
  ASSERT_TRUE(run(coordinator->release_coordinator_permit(*training)).has_value());
  EXPECT_EQ(coordinator->generation_pause_reason(), std::nullopt);  // the refusal held nothing
}

// As the table shows, kind 0 is a retryable exit, kind 1 a plain exit whatever the cpu flag says,
// and kind 2 a restart, where the flag chooses between MovedToCpu and Restarted. Another sidecar's
// id, or no selected engine, gives no change.
TEST(EngineSidecarChange, MapsTheSelectedEnginesEventsOnly) {
  using C = queue::EngineSidecarChange;
  struct Case {
    std::optional<std::string> selected;
    std::string id;
    int kind;
    bool cpu;
    std::optional<C> want;
  };
  const Case cases[] = {
      {"engine", "engine", 0, false, C::ExitedRetryable},
      {"engine", "engine", 1, false, C::Exited},
      {"engine", "engine", 1, true, C::Exited},
      {"engine", "engine", 2, true, C::MovedToCpu},
      {"engine", "engine", 2, false, C::Restarted},
      {"engine", "other", 0, false, std::nullopt},
      {"engine", "other", 2, true, std::nullopt},
      {std::nullopt, "engine", 1, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_sidecar_change(c.selected, c.id, c.kind, c.cpu), c.want)
        << c.id << " kind " << c.kind << " cpu " << c.cpu;
}

TEST_F(QueueCoordinator, TheSelectedEnginesExitReachesTheRunningTake) {
  auto sub = events.subscribe();
  ASSERT_TRUE(call("queue:enqueue", {request()}).has_value());
  run(provider->wait_started(1));
  const auto& supervisor = sidecars->supervisor();
  // Tells the listeners directly, so no sidecar process is needed. The id must be that of the
  // selected engine, or the event would be ignored.
  supervisor->notify_sidecar_listeners(
      {"test-engine", sidecar::SidecarLifecycleKind::CircuitOpen, std::nullopt});
  auto failed = wait_event(sub, "queue:snapshot", [](const json::Value& v) {
    // Earlier snapshots may have no entries or a take still running. Emptiness and status are
    // checked first, so the error field is read only on a failed entry.
    const auto& entries = v.find("entries")->as_array();
    if (entries.empty() || text_at(entries[0], "status") != "failed") return false;
    return text_at(*entries[0].find("error"), "code") == "sidecar_lost";
  });
  // Losing the engine also pauses the queue, so later takes are not started against it.
  EXPECT_TRUE(failed.find("paused")->as_bool());
}

TEST_F(QueueCoordinator, TheSidecarListenerDoesNotKeepTheQueueAlive) {
  std::weak_ptr<QueueHost> weak;
  {
    auto other = QueueHost::build(rt, dir.path(), provider, events, nullptr);
    (void)build_queue_coordinator(rt, other, sidecars, events);
    // Taken before the block ends. The pointer expires afterwards only if neither the listener nor
    // the dropped coordinator left a strong reference behind.
    weak = other;
  }
  EXPECT_TRUE(weak.expired());
  // Its listener stays registered and ignores the event.
  sidecars->supervisor()->notify_sidecar_listeners(
      {"test-engine", sidecar::SidecarLifecycleKind::CircuitOpen, std::nullopt});
}

}  // namespace
}  // namespace vorel::host
