#include <gtest/gtest.h>
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/async_once.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/once_cell.hpp"
#include "vorel/runtime/watch.hpp"
using namespace vorel::runtime;
TEST(Smoke, Basic) {
  Runtime rt({2, 2});
  AsyncMutex m;
  Watch<int> w;
  OnceCell<int> c;
  AsyncOnce<int> o;
  auto r = block_on(rt, [&]() -> asio::awaitable<int> {
    auto g = co_await m.lock();
    int x = co_await spawn_blocking(rt, [] { return 41; });
    co_await spawn_blocking(rt, [] {});
    w.set(1);
    c.set(2);
    int y = co_await o.get_or_init([]() -> asio::awaitable<int> { co_return 1; });
    co_return x + y + co_await c.get() - 2 + w.get() - 1;
  }());
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, 42);
}
TEST(Smoke, Deadline) {
  Runtime rt({2, 2});
  auto r = block_on(rt, [&]() -> asio::awaitable<int> {
    auto d = co_await with_timeout(spawn_blocking(rt, [] { return std::make_unique<int>(5); }),
                                   std::chrono::seconds(1));
    fprintf(stderr, "d %d\n", (int)d.has_value());
    auto e = co_await with_timeout([]() -> asio::awaitable<void> { co_return; }(),
                                   std::chrono::seconds(1));
    fprintf(stderr, "e %d\n", (int)e.has_value());
    auto f = co_await with_timeout(
        [&]() -> asio::awaitable<int> {
          fprintf(stderr, "in strand %d\n", 1);
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
          co_await t.async_wait(asio::use_awaitable);
          co_return 3;
        }(),
        std::chrono::seconds(-1));
    fprintf(stderr, "f %d %s\n", (int)f.has_value(), f ? "" : f.error().message.c_str());
    co_return 1;
  }());
  ASSERT_TRUE(r) << r.error().code;
}
