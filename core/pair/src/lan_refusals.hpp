#pragma once

// How often the LAN listener says that it turned phones away because every
// place was held by paired devices: at most one log line a minute, so that
// a device knocking again and again cannot rotate the log, and each line
// says how many were refused since the last and from how many addresses.
// The first refusal after a quiet minute is reported at once; those that
// follow within the minute are reported together when it is over.
//
// Time is passed in, so a test sets it. Threading: not synchronised; the
// listener calls it under its own lock. Memory: at most kAddresses distinct
// addresses are remembered per line; past that the count says "at least".

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

namespace vorel::pair {

class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kPeriod{1};
  static constexpr std::size_t kAddresses = 1024;

  struct Report {
    std::uint64_t refused = 0;
    std::size_t addresses = 0;
    bool more_addresses = false;  // kAddresses were counted and there were more
  };

  // One refused connection; a report when a line is due now.
  std::optional<Report> note(const boost::asio::ip::address& from, Clock::time_point now);
  // The refusals held back, once their minute is over.
  std::optional<Report> due(Clock::time_point now);
  // When `due` has something to report; nothing when nothing is held back.
  std::optional<Clock::time_point> next_due() const;

 private:
  std::optional<Report> take(Clock::time_point now);

  std::optional<Clock::time_point> last_line_;
  std::uint64_t refused_ = 0;
  std::set<boost::asio::ip::address> addresses_;
  bool more_ = false;
};

}  // namespace vorel::pair
