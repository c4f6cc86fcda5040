#include "vorel/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/serialized.hpp"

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

TEST(Serialized, BranchesThatEndTogetherOnASharedRuntime) {
  // Two timers that fire at the same moment, raced on a runtime run by four
  // threads: the winner's cancellation of the loser must not meet the
  // loser's own completion (unserialized, this crashed within a few
  // thousand races).
  using namespace asio::experimental::awaitable_operators;
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  std::atomic<int> firsts = 0;
  std::atomic<int> seconds = 0;
  auto racer = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 300; ++i) {
      const auto at = std::chrono::steady_clock::now() + 100us;
      asio::steady_timer a(ex, at);
      asio::steady_timer b(ex, at);
      auto r = co_await serialized(a.async_wait(asio::use_awaitable) ||
                                   b.async_wait(asio::use_awaitable));
      ++(r.index() == 0 ? firsts : seconds);
    }
  };
  std::vector<std::future<void>> racers;
  for (int t = 0; t < 16; ++t)
    racers.push_back(asio::co_spawn(rt.executor(), racer(), asio::use_future));
  for (auto& f : racers) f.get();
  EXPECT_EQ(firsts + seconds, 16 * 300);
}

TEST(Serialized, ValuesAndExceptionsPassThrough) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  auto value =
      block_on(rt, serialized([]() -> asio::awaitable<std::string> { co_return "kept"; }()));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "kept");
  auto thrown = block_on(rt, [&]() -> asio::awaitable<std::string> {
    try {
      co_await serialized([]() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(*thrown, "boom");
}

}  // namespace
}  // namespace vorel::runtime
