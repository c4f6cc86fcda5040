/*
 * Ends work that has stopped making progress. A shared StallClock records the last activity;
 * watch_stall polls it, and drain_within_stall races that watch against reading a body, touching
 * the clock for the chunks it passes to the sink. If the watch ends first, the drain gives
 * TimedOut.
 */
#include "vorel/storage/stall.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "vorel/runtime/serialized.hpp"

namespace vorel::storage {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<StallOutcome> watch_stall(std::shared_ptr<StallClock> clock, Clock::duration limit,
                                          std::function<bool()> cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (cancelled && cancelled()) co_return StallOutcome::Cancelled;
    auto idle = Clock::now() - clock->last();
    if (idle >= limit) co_return StallOutcome::Stalled;
    // Sleeps until the limit could be reached, but at most 100 ms so that cancelled is asked
    // often: with a limit of 15 s and 14.95 s idle, it waits 50 ms.
    Clock::duration wait = std::min<Clock::duration>(limit - idle, std::chrono::milliseconds(100));
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// body is held by reference, so it must outlive this coroutine.
asio::awaitable<DrainResult> drain_within_stall(BodyStream& body, BodySink sink, Clock::duration limit,
                                                std::shared_ptr<StallClock> clock) {
  using namespace asio::experimental::awaitable_operators;
  if (!clock) clock = std::make_shared<StallClock>();
  // A clock passed in may be old; without this the watch could report a stall at once.
  clock->touch();
  BodySink touching = [clock, sink = std::move(sink)](const char* data, std::size_t n) {
    clock->touch();
    return sink(data, n);
  };
  std::function<bool()> never;
  auto drain = body.drain_into(std::move(touching));
  auto watch = watch_stall(clock, limit, std::move(never));
  auto result = co_await runtime::serialized(std::move(drain) || std::move(watch));
  if (result.index() == 1) co_return std::unexpected(HttpError::timed_out());
  co_return std::move(std::get<0>(result));
}

}  // namespace vorel::storage
