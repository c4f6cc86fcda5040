/*
 * Checks how coroutines on runtime threads wait for a Watch that the test thread changes. Each set
 * raises a version, and waiters ask either for a change since a version or for a value that meets
 * a condition. Results come back through futures or block_on.
 */
#include "vorel/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/deadline.hpp"

namespace vorel::runtime {
namespace {

TEST(Watch, WakesEveryWaiterOnSet) {
  Runtime rt({.worker_threads = 3, .blocking_threads = 1});
  Watch<bool> stop(false);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 10; ++i) {
    waiters.push_back(
        asio::co_spawn(rt.executor(), stop.wait_until([](bool s) { return s; }), asio::use_future));
  }
  // Some waiters may not have started yet; they must still see the stored value and finish.
  stop.set(true);
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST(Watch, ChangedSeesTheNewestValueAndReturnsAtOnceIfAlreadyChanged) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Watch<std::string> status("idle");
  auto [value, version] = status.snapshot();
  EXPECT_EQ(value, "idle");
  status.set("loading");
  status.set("ready");
  // The version predates both sets, so this returns at once with the newest value and skips
  // "loading".
  auto seen = block_on(rt, status.changed(version));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "ready");
  EXPECT_EQ(status.version(), version + 2);

  // Nothing changed since the current version: the wait times out.
  auto idle =
      block_on(rt, with_timeout(status.changed(status.version()), std::chrono::milliseconds(10)));
  ASSERT_TRUE(idle.has_value());
  // The outer result is block_on's, the inner one with_timeout's.
  ASSERT_FALSE(idle->has_value());
  EXPECT_EQ(idle->error().code, "timeout");
}

TEST(Watch, WaitUntilSkipsValuesThatDoNotMatch) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Watch<int> progress(0);
  auto reached = asio::co_spawn(rt.executor(), progress.wait_until([](int p) { return p >= 3; }),
                                asio::use_future);
  for (int p = 1; p <= 5; ++p) progress.set(p);
  int got = reached.get();
  // The sets do not wait for the waiter, so it may see 3, 4 or 5.
  EXPECT_GE(got, 3);
  EXPECT_LE(got, 5);
}

}  // namespace
}  // namespace vorel::runtime
