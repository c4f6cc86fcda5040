/*
 * Counts refusals between two reports: note and due both end in take, which hands over the totals,
 * empties them and starts the next period.
 */
#include "lan_refusals.hpp"

namespace vorel::pair {

std::optional<RefusalTally::Report> RefusalTally::note(const boost::asio::ip::address& from,
                                                       Clock::time_point now) {
  ++refused_;
  if (addresses_.size() < kAddresses) {
    addresses_.insert(from);
  } else if (!addresses_.contains(from)) {
    more_ = true;
  }
  if (last_line_ && now - *last_line_ < kPeriod) return std::nullopt;
  return take(now);
}

std::optional<RefusalTally::Report> RefusalTally::due(Clock::time_point now) {
  if (refused_ == 0 || (last_line_ && now - *last_line_ < kPeriod)) return std::nullopt;
  return take(now);
}

std::optional<RefusalTally::Clock::time_point> RefusalTally::next_due() const {
  if (refused_ == 0) return std::nullopt;
  // Before the first report this is the clock's epoch, a time already past, so a held refusal
  // counts as due at once.
  return last_line_ ? *last_line_ + kPeriod : Clock::time_point{};
}

std::optional<RefusalTally::Report> RefusalTally::take(Clock::time_point now) {
  Report r{refused_, addresses_.size(), more_};
  last_line_ = now;
  refused_ = 0;
  addresses_.clear();
  more_ = false;
  return r;
}

}  // namespace vorel::pair
