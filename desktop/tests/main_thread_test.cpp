// run_on_main: the task runs on the thread that iterates the default main
// context, in a later iteration, whoever queues it and whether or not the
// loop is running when it is queued.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop.hpp"

namespace {

using vorel::desktop::run_on_main;

// Iterates the default context until `done` holds (each iteration blocks
// until a source is ready, so no clock is involved).
template <class Done>
void iterate_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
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
  iterate_until([&] { return ran.load(); });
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
  iterate_until([&] { return caller_done && order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
