/*
 * Tests the permits SidecarCoordinator grants for stem splits, engine changes and training,
 * against a scripted host that logs its calls and can be told to fail. The fixture runs the
 * coordinator's coroutines on a real runtime with two workers, blocks on their results and
 * collects the state notifications. The cases cover the state reported while holds overlap, the
 * refusal texts, the steps of a release, a failed acquisition, a race and a permit that is dropped
 * without a release.
 */
#include "vorel/sidecar/coordinator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/watch.hpp"

namespace vorel::sidecar {
namespace {

// The generation queue's side of the coordinator, scripted per test.
struct ScriptedQueue : CoordinatorHost {
  struct Guard : AdmissionGuard {
    ScriptedQueue* q;
    explicit Guard(ScriptedQueue* q) : q(q) {}
    asio::awaitable<std::expected<void, std::string>> release() override {
      q->log.push_back("release-admission");
      co_return std::expected<void, std::string>{};
    }
  };
  std::vector<std::string> log;
  std::optional<std::string> admission_error;
  std::optional<std::string> free_error;
  std::optional<std::string> restore_error;
  bool engine_running = true;
  std::uint64_t clock = 1000;
  // Holds every admission until opened (for racing acquisitions).
  runtime::Watch<bool> gate{true};

  asio::awaitable<std::expected<std::unique_ptr<AdmissionGuard>, std::string>>
  begin_exclusive_admission() override {
    log.push_back("admit");
    co_await gate.wait_until([](bool open) { return open; });
    if (admission_error) co_return std::unexpected(*admission_error);
    co_return std::make_unique<Guard>(this);
  }
  // Returns whether the engine was running before the call, not whether it runs now.
  asio::awaitable<std::expected<bool, std::string>> free_gpu() override {
    log.push_back("free-gpu");
    if (free_error) co_return std::unexpected(*free_error);
    bool was = engine_running;
    engine_running = false;
    co_return was;
  }
  asio::awaitable<std::expected<void, std::string>> restore_gpu() override {
    log.push_back("restore-gpu");
    if (restore_error) co_return std::unexpected(*restore_error);
    engine_running = true;
    co_return std::expected<void, std::string>{};
  }
  // Each call moves the time on by one (1001, 1002 and so on), so the check for strictly growing
  // since values doesn't depend on the real clock.
  std::uint64_t now_unix_ms() override { return ++clock; }
};

struct Coordinator : ::testing::Test {
  // Declared first so they outlive the runtime: a permit a test drops
  // unreleased ends its hold on a runtime thread and notifies the listener.
  std::mutex mu;
  std::vector<ResourceState> seen;
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<SidecarCoordinator> c = SidecarCoordinator::create(queue, rt.executor());

  void SetUp() override {
    c->subscribe_resource_state(
        std::make_shared<std::function<void(const ResourceState&)>>([this](const ResourceState& s) {
          std::lock_guard lk(mu);
          seen.push_back(s);
        }));
  }
  // Removes only the outer layer, the one block_on adds. T is itself an expected in the acquire
  // and release calls, so tests still check the inner result.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = runtime::block_on(rt, std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::size_t notified() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

TEST_F(Coordinator, ResourceStatesFollowTheHoldsInPrecedence) {
  EXPECT_EQ(c->coordinator_resource_state().state, "idle");
  EXPECT_FALSE(c->generation_pause_reason());
  c->set_generation_active(true);
  // Repeating the same value must not notify again, hence the count of one below.
  c->set_generation_active(true);
  EXPECT_EQ(notified(), 1u);
  EXPECT_EQ(c->coordinator_resource_state().state, "generating");
  EXPECT_FALSE(c->coordinator_resource_state().detail);

  auto stems = run(c->acquire_stems_permit());
  ASSERT_TRUE(stems);
  auto s = c->coordinator_resource_state();
  EXPECT_EQ(s.state, "engine-mutation");
  EXPECT_EQ(s.detail, SidecarCoordinator::kStemsText);
  // Three holds now overlap. The engine change outranks the stem split, which outranks generation,
  // and once both permits are released the state falls back to generating because that flag is
  // still set.
  auto change = run(c->acquire_engine_change_permit());
  ASSERT_TRUE(change) << change.error().message;  // not refused during a stem split
  EXPECT_EQ(c->coordinator_resource_state().detail, SidecarCoordinator::kEngineChangeText);
  EXPECT_EQ(c->generation_pause_reason(), SidecarCoordinator::kEngineChangeText);
  ASSERT_TRUE(run(c->release_coordinator_permit(*change)));
  ASSERT_TRUE(run(c->release_coordinator_permit(*stems)));
  EXPECT_EQ(c->coordinator_resource_state().state, "generating");

  auto training = run(c->acquire_training_permit());
  ASSERT_TRUE(training);
  EXPECT_EQ(c->coordinator_resource_state().state, "training");
  EXPECT_EQ(c->generation_pause_reason(), SidecarCoordinator::kTrainingText);
  EXPECT_TRUE(c->coordinator_training_active());
  // Every change carries a fresh time, also when state and detail repeat.
  std::lock_guard lk(mu);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].since, seen[i - 1].since);
  EXPECT_EQ(json::to_compact_string(serialize_resource_state({"idle", std::nullopt, 5})),
            R"({"state":"idle","detail":null,"since":5})");
}

TEST_F(Coordinator, RefusalTexts) {
  auto stems = run(c->acquire_stems_permit());
  ASSERT_TRUE(stems);
  auto t = run(c->acquire_training_permit());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Training waits until the current stem split finishes.");
  // This refusal comes from the coordinator's own holds. There is no host error behind it, so
  // cause stays empty.
  EXPECT_FALSE(t.error().cause);
  ASSERT_TRUE(run(c->release_coordinator_permit(*stems)));

  // The same host error is treated in two ways: training replaces it with a text of its own, while
  // the stem split passes it on as the message and also keeps it as the cause.
  queue->admission_error =
      "empty the generation queue before running an engine compatibility proof";
  t = run(c->acquire_training_permit());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "Training waits until the generation queue is empty. Finish, cancel, or clear queued "
            "takes first.");
  auto st = run(c->acquire_stems_permit());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, *queue->admission_error);
  EXPECT_EQ(st.error().cause, queue->admission_error);
  queue->admission_error.reset();

  auto training = run(c->acquire_training_permit());
  ASSERT_TRUE(training);
  // A running training refuses a second training and an engine change with the same text; the stem
  // split below gets a different one.
  for (auto refused : {run(c->acquire_training_permit()), run(c->acquire_engine_change_permit())}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "A training is already running.");
  }
  auto r = run(c->acquire_stems_permit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Generation is paused while a training runs.");
}

TEST_F(Coordinator, ReleaseRestoresTheEngineOnceAndEndsTheHoldEvenWhenThatFails) {
  auto stems = run(c->acquire_stems_permit());
  ASSERT_TRUE(stems);
  EXPECT_FALSE(queue->engine_running);
  // Set only after the permit is granted, so that it is the release that fails. The release must
  // report the error, yet still let the admission go and end the hold; otherwise the queue would
  // stay closed.
  queue->restore_error = "engine did not start";
  queue->log.clear();
  auto first = run(c->release_coordinator_permit(*stems));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "engine did not start");
  EXPECT_EQ(queue->log, (std::vector<std::string>{"restore-gpu", "release-admission"}));
  EXPECT_EQ(c->coordinator_resource_state().state, "idle");
  auto before = notified();
  // Releasing the same permit again succeeds and sends no further notification, so a caller may
  // repeat a release without harm.
  EXPECT_TRUE(run(c->release_coordinator_permit(*stems)));
  EXPECT_EQ(notified(), before);

  // An engine change never restarts the engine on release.
  auto change = run(c->acquire_engine_change_permit());
  ASSERT_TRUE(change);
  queue->log.clear();
  EXPECT_TRUE(run(c->release_coordinator_permit(*change)));
  EXPECT_EQ(queue->log, std::vector<std::string>{"release-admission"});
}

TEST_F(Coordinator, FailedFreeGpuReleasesTheAdmission) {
  queue->free_error = "engine would not stop";
  auto r = run(c->acquire_training_permit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "engine would not stop");
  // The admission was already granted when freeing the GPU failed, so it has to be handed back. No
  // notification is expected, because the hold never became visible to listeners.
  EXPECT_EQ(queue->log, (std::vector<std::string>{"admit", "free-gpu", "release-admission"}));
  EXPECT_EQ(c->coordinator_resource_state().state, "idle");
  EXPECT_EQ(notified(), 0u);
}

TEST_F(Coordinator, TwoRacingTrainingsGetOnePermit) {
  // The closed gate holds back any acquisition that reaches admission, so both can be under way
  // before either gets its permit. Which one wins is left open; the test asks only that exactly
  // one does.
  queue->gate.set(false);
  auto a = asio::co_spawn(rt.executor(), c->acquire_training_permit(), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), c->acquire_training_permit(), asio::use_future);
  queue->gate.set(true);
  auto ra = a.get(), rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value());
  auto& refused = ra ? rb : ra;
  EXPECT_EQ(refused.error().message, "A training is already running.");
}

TEST_F(Coordinator, ADroppedPermitEndsItsHold) {
  {
    auto training = run(c->acquire_training_permit());
    ASSERT_TRUE(training);
    EXPECT_TRUE(c->coordinator_training_active());
  }
  // The dropped permit ends its hold on a runtime thread, possibly later than this point.
  // Subscribing before testing the flag closes the gap: if training is still active, the idle
  // notice is yet to come and will be caught, and if not, there is nothing to wait for.
  runtime::Watch<bool> idle(false);
  c->subscribe_resource_state(
      std::make_shared<std::function<void(const ResourceState&)>>([&idle](const ResourceState& s) {
        if (s.state == "idle") idle.set(true);
      }));
  if (c->coordinator_training_active()) {
    ASSERT_TRUE(runtime::block_on(rt, idle.wait_until([](bool b) { return b; })));
  }
  EXPECT_FALSE(c->coordinator_training_active());
  // Training had stopped the engine, so this shows that a dropped permit restores it just as an
  // explicit release would.
  EXPECT_TRUE(queue->engine_running);
}

}  // namespace
}  // namespace vorel::sidecar
