// run_on_main: the task runs on the thread that iterates the default main
// context, in a later iteration, whoever queues it and whether or not the
// loop is running when it is queued.

#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "vorel/test_support/time_scale.hpp"

namespace {

using vorel::desktop::run_on_main;

// How long a wait on the main context may take before it fails the test:
// 30 s, times VOREL_TEST_TIME_SCALE where it is set.
std::chrono::milliseconds wait_limit() {
  return vorel::test_support::scaled(std::chrono::milliseconds(30000));
}

// Iterates the default context until `done` holds; false, with a failure
// that says so, once `limit` has passed without it. Each iteration blocks
// until a source is ready; a timeout source ends the last one.
template <class Done>
[[nodiscard]] bool iterate_until(Done done, std::chrono::milliseconds limit = wait_limit()) {
  bool late = false;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  if (done()) return true;
  ADD_FAILURE() << "the awaited condition did not hold within " << limit.count()
                << " ms of main-context iterations";
  return false;
}

// A condition that never holds fails the test at the deadline instead of
// blocking until the test runner gives up.
TEST(IterateUntil, FailsAtItsDeadline) {
  EXPECT_NONFATAL_FAILURE((void)iterate_until([] { return false; }, std::chrono::milliseconds(50)),
                          "did not hold within 50 ms");
}

// The exit steps and a relaunch run with the main loop stopped: a task
// queued then from another thread must wait for the main thread instead of
// running on the thread that queued it.
TEST(RunOnMain, FromAnotherThreadWhileNoLoopRunsTheTaskWaitsForTheMainThread) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  std::thread worker([&] {
    run_on_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "the task ran on the thread that queued it";
  ASSERT_TRUE(iterate_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, main_id);
}

// Queued on the main thread itself (a command that closes the window after
// its answer): the task runs after its caller, not inside it.
TEST(RunOnMain, FromTheMainThreadRunsAfterItsCaller) {
  std::vector<int> order;
  bool caller_done = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* o = static_cast<std::vector<int>*>(data);
        run_on_main([o] { o->push_back(2); });
        o->push_back(1);
        return G_SOURCE_REMOVE;
      },
      &order, nullptr);
  run_on_main([&] { caller_done = true; });
  ASSERT_TRUE(iterate_until([&] { return caller_done && order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
