#pragma once

// The stall limit of streamed downloads ("plugin-asset", "adapter-download"):
// no overall deadline, but the wait for the response head and every gap
// between body bytes is bounded. A StallClock is touched whenever bytes
// arrive (from any thread); watch_stall completes when the clock has not
// been touched for `limit`, or when `cancelled` answers true (checked at
// least every 100 ms). Race it against the head or the drain with `||`.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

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

}  // namespace vorel::storage
