#pragma once

// The stall limit of requests: an exchange fails with TimedOut once no byte
// has moved for the limit, whether the request body is going out, the answer
// is awaited or the answer's body is read. A StallClock is touched whenever
// bytes move (from any thread; the HTTP transport touches the request's
// `activity` clock); watch_stall completes when the clock has not been
// touched for `limit`, or when `cancelled` answers true (checked at least
// every 100 ms). RequestOptions::stall applies it to send_streaming and
// fetch_bounded; drain_within_stall applies it to a streamed body.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "vorel/storage/body_stream.hpp"

namespace vorel::storage {

inline constexpr std::chrono::seconds kDownloadStallLimit{30};

class StallClock {
 public:
  StallClock() { touch(); }
  void touch() {
    last_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point last() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

enum class StallOutcome { Stalled, Cancelled };

boost::asio::awaitable<StallOutcome> watch_stall(std::shared_ptr<StallClock> clock,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::function<bool()> cancelled);

// Hands the rest of `body` to `sink` (see BodyStream::drain_into), failing
// with TimedOut when no byte arrives for `limit`. `clock` is the exchange's
// activity clock when it has one (a fresh one otherwise); it is touched for
// every piece the sink takes.
boost::asio::awaitable<DrainResult> drain_within_stall(BodyStream& body, BodySink sink,
                                                       std::chrono::steady_clock::duration limit,
                                                       std::shared_ptr<StallClock> clock = {});

}  // namespace vorel::storage
