#include "vorel/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"

namespace vorel::runtime {
namespace {

using namespace std::chrono_literals;

// Waits on a timer for `wait`, recording how it ended.
struct Sleeper {
  std::atomic<bool> finished = false;
  std::atomic<bool> aborted = false;

  asio::awaitable<int> run(std::chrono::milliseconds wait, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
      finished = true;
      throw;
    }
    finished = true;
    co_return value;
  }
};

TEST(Deadline, TheOperationWinsWithItsValue) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Sleeper sleeper;
  auto r = block_on(rt, with_timeout(sleeper.run(1ms, 42), 1h));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 42);
  EXPECT_TRUE(sleeper.finished);
  EXPECT_FALSE(sleeper.aborted);
}

TEST(Deadline, OnTimeoutTheLoserIsCancelledAndHasFinished) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Sleeper sleeper;
  auto r = block_on(rt, with_timeout(sleeper.run(1h, 42), 10ms));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code, "timeout");
  EXPECT_EQ(r->error().message, "the operation did not finish within 10 ms");
  // The race returns only after the cancelled operation has unwound.
  EXPECT_TRUE(sleeper.finished);
  EXPECT_TRUE(sleeper.aborted);
}

TEST(Deadline, AnExpiredDeadlineStillCancelsCleanly) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Sleeper sleeper;
  auto r = block_on(rt, with_deadline(sleeper.run(1h, 1), std::chrono::steady_clock::now() - 1s));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code, "timeout");
}

TEST(Deadline, AFailingOperationRethrowsWithoutWaitingForTheTimer) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  auto failing = []() -> asio::awaitable<int> { throw std::runtime_error("refused"); };
  // With a one-hour limit this would hang if the race waited for a success.
  EXPECT_THROW((void)block_on(rt, with_timeout(failing(), 1h)), std::runtime_error);
}

TEST(Deadline, VoidAndMoveOnlyResultsAndBlockingWork) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto r = block_on(rt, [&]() -> asio::awaitable<std::string> {
    bool ran = false;
    auto v = co_await with_timeout(
        [&]() -> asio::awaitable<void> {
          ran = true;
          co_return;
        }(),
        1h);
    auto owned = co_await with_timeout(
        spawn_blocking(rt, [] { return std::make_unique<std::string>("blob"); }), 1h);
    if (!v || !ran || !owned) co_return "failed";
    co_return **owned;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "blob");
}

TEST(Deadline, ManyRacesOnManyThreads) {
  // Races of both outcomes side by side shake out lost completions.
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  auto r = block_on(rt, [&]() -> asio::awaitable<int> {
    int timeouts = 0;
    int wins = 0;
    for (int i = 0; i < 200; ++i) {
      Sleeper s;
      auto res = co_await with_timeout(s.run(i % 2 ? 0ms : 1h, i), i % 2 ? 1h : 0ms);
      if (res)
        ++wins;
      else
        ++timeouts;
    }
    co_return wins * 1000 + timeouts;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 100 * 1000 + 100);
}

}  // namespace
}  // namespace vorel::runtime
