#include "vorel/storage/stall.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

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
    Clock::duration wait = std::min<Clock::duration>(limit - idle, std::chrono::milliseconds(100));
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vorel::storage
