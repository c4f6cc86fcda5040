#include "vorel/runtime/async_once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <expected>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/once_cell.hpp"

namespace vorel::runtime {
namespace {

// Concurrent callers pile up behind one run held open by `gate`.
struct GatedInit {
  std::atomic<int>* runs;
  OnceCell<bool>* gate;
  bool fail_first;

  asio::awaitable<int> operator()() const {
    int run = ++*runs;
    co_await gate->get();
    if (fail_first && run == 1) throw std::runtime_error("model file missing");
    co_return 100 + run;
  }
};

// With one io thread, a coroutine posted after the callers runs only once
// every caller has joined the run or parked behind it.
void wait_until_all_parked(Runtime& rt) {
  ASSERT_TRUE(block_on(rt, []() -> asio::awaitable<void> { co_return; }()).has_value());
}

TEST(AsyncOnce, ConcurrentCallersShareOneRun) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  AsyncOnce<int> once;
  std::atomic<int> runs = 0;
  OnceCell<bool> gate;
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 12; ++i)
    callers.push_back(asio::co_spawn(
        rt.executor(), once.get_or_init(GatedInit{&runs, &gate, false}), asio::use_future));
  wait_until_all_parked(rt);
  EXPECT_EQ(runs, 1);
  gate.set(true);
  for (auto& c : callers) EXPECT_EQ(c.get(), 101);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(once.get(), 101);
  auto later = block_on(rt, once.get_or_init(GatedInit{&runs, &gate, false}));
  EXPECT_EQ(later.value(), 101);
  EXPECT_EQ(runs, 1);
}

TEST(AsyncOnce, OneSuccessfulRunAcrossManyThreads) {
  // Whatever the interleaving, a caller either joins the run or finds its
  // stored value: the initializer runs exactly once.
  Runtime rt({.worker_threads = 4, .blocking_threads = 2});
  AsyncOnce<std::string> once;
  std::atomic<int> runs = 0;
  auto init = [&]() -> asio::awaitable<std::string> {
    ++runs;
    co_return co_await spawn_blocking(rt, [] { return std::string("loaded"); });
  };
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 64; ++i)
    callers.push_back(asio::co_spawn(rt.executor(), once.get_or_init(init), asio::use_future));
  for (auto& c : callers) EXPECT_EQ(c.get(), "loaded");
  EXPECT_EQ(runs, 1);
}

TEST(AsyncOnce, AFailedRunIsSharedAndTheNextCallerRetries) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  AsyncOnce<int> once;
  std::atomic<int> runs = 0;
  OnceCell<bool> gate;
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 6; ++i)
    callers.push_back(asio::co_spawn(rt.executor(), once.get_or_init(GatedInit{&runs, &gate, true}),
                                     asio::use_future));
  wait_until_all_parked(rt);
  EXPECT_EQ(runs, 1);
  gate.set(true);
  for (auto& c : callers) EXPECT_THROW(c.get(), std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(once.initialized());

  auto retry = block_on(rt, once.get_or_init(GatedInit{&runs, &gate, true}));
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(*retry, 102);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(once.initialized());
}

TEST(AsyncOnce, AnUnexpectedResultIsAFailure) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  using Result = std::expected<std::string, std::string>;
  AsyncOnce<Result> once;
  int runs = 0;
  auto init = [&]() -> asio::awaitable<Result> {
    ++runs;
    if (runs == 1) co_return std::unexpected("port busy");
    co_return "ready";
  };
  auto first = block_on(rt, once.get_or_init(init));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), "port busy");
  auto second = block_on(rt, once.get_or_init(init));
  EXPECT_EQ(second->value(), "ready");
  auto third = block_on(rt, once.get_or_init(init));
  EXPECT_EQ(third->value(), "ready");
  EXPECT_EQ(runs, 2);
}

TEST(AsyncOnce, AWaiterTakesOverWhenTheRunningCallerIsCancelled) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  AsyncOnce<int> once;
  std::atomic<int> runs = 0;
  OnceCell<bool> never;
  auto init = [&]() -> asio::awaitable<int> {
    if (++runs == 1) co_await never.get();  // hangs until cancelled
    co_return 7;
  };
  auto first = asio::co_spawn(rt.executor(),
                              with_timeout(once.get_or_init(init), std::chrono::milliseconds(30)),
                              asio::use_future);
  while (runs == 0) std::this_thread::yield();
  auto waiter = block_on(rt, once.get_or_init(init));

  auto timed_out = first.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, "timeout");
  ASSERT_TRUE(waiter.has_value());
  EXPECT_EQ(*waiter, 7);
  EXPECT_EQ(runs, 2);
}

TEST(AsyncOnce, ARunDroppedAtShutdownDoesNotBlockLaterCallers) {
  AsyncOnce<int> once;
  OnceCell<bool> never;
  std::atomic<int> runs = 0;
  auto init = [&]() -> asio::awaitable<int> {
    if (++runs == 1) co_await never.get();
    co_return 9;
  };
  {
    Runtime first({.worker_threads = 1, .blocking_threads = 1});
    asio::co_spawn(first.executor(), once.get_or_init(init), asio::detached);
    while (runs == 0) std::this_thread::yield();
  }  // destroys the suspended run
  Runtime second({.worker_threads = 1, .blocking_threads = 1});
  auto r = block_on(second, with_timeout(once.get_or_init(init), std::chrono::seconds(10)));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().message;
  EXPECT_EQ(**r, 9);
}

}  // namespace
}  // namespace vorel::runtime
