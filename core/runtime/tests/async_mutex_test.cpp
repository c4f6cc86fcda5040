#include "vorel/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/deadline.hpp"

namespace vorel::runtime {
namespace {

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  // One io thread: the waiters park in the order they were spawned.
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());

  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(asio::co_spawn(
        rt.executor(),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          co_await yield();  // give later arrivals a chance to barge in
        },
        asio::use_future));
  }
  // Wait until all eight are parked behind the holder.
  auto parked = block_on(rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) co_await yield();
  }());
  ASSERT_TRUE(parked.has_value());
  EXPECT_TRUE(order.empty());

  // Releasing hands the lock to the oldest waiter: nobody can take it now.
  auto handoff = block_on(rt, [&]() -> asio::awaitable<bool> {
    holder->unlock();
    co_return !mutex.try_lock().has_value();
  }());
  ASSERT_TRUE(handoff.has_value());
  EXPECT_TRUE(*handoff);

  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, ExcludesUnderContentionOnManyThreads) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  long counter = 0;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto guard = co_await mutex.lock();
            max_inside = std::max(max_inside, ++inside);
            long seen = counter;
            co_await yield();
            counter = seen + 1;
            --inside;
          }
        },
        asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  AsyncMutex mutex;
  auto result = block_on(rt, [&]() -> asio::awaitable<std::string> {
    auto holder = co_await mutex.lock();
    auto timed =
        co_await with_timeout([&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }(),
                              std::chrono::milliseconds(10));
    if (timed) co_return "lock acquired while held";
    holder.unlock();
    // The abandoned waiter must not have been handed the lock.
    auto again = mutex.try_lock();
    co_return again ? timed.error().code : "lock lost to a cancelled waiter";
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "timeout");
}

TEST(AsyncMutex, GuardMovesAndReleasesOnce) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace vorel::runtime
