/*
 * Checks how RefusalTally turns refusals into reports: the first at once, later ones gathered
 * until a minute has passed. Times are passed in as offsets from t0, so the tests never wait.
 */
#include "lan_refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::pair {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalTally::Clock;

boost::asio::ip::address ip(const std::string& s) { return boost::asio::ip::make_address(s); }

TEST(LanRefusals, FirstAtOnceThenOneLineAMinuteWithItsAddresses) {
  RefusalTally t;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(t.next_due());
  EXPECT_FALSE(t.due(t0));

  auto first = t.note(ip("10.0.0.2"), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->refused, 1u);
  EXPECT_EQ(first->addresses, 1u);
  EXPECT_FALSE(t.next_due());

  // Within the minute: held back, the same address counted once.
  EXPECT_FALSE(t.note(ip("10.0.0.3"), t0 + 10s));
  EXPECT_FALSE(t.note(ip("10.0.0.3"), t0 + 20s));
  EXPECT_FALSE(t.note(ip("::ffff:10.0.0.9"), t0 + 30s));
  ASSERT_TRUE(t.next_due());
  // The minute runs from the last report at t0, not from the first held refusal at t0 + 10s.
  EXPECT_EQ(*t.next_due(), t0 + 60s);
  EXPECT_FALSE(t.due(t0 + 59s));

  auto held = t.due(t0 + 60s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->refused, 3u);
  EXPECT_EQ(held->addresses, 2u);
  EXPECT_FALSE(t.due(t0 + 200s));  // nothing left

  // A refusal a minute after the last line is reported with itself at once.
  auto later = t.note(ip("10.0.0.4"), t0 + 121s);
  // The empty due() at t0 + 200s must not count as a report, or this refusal would be held.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->refused, 1u);
}

TEST(LanRefusals, AddressesCountedUpToTheirBound) {
  RefusalTally t;
  const Clock::time_point t0 = Clock::now();
  // Uses up the immediate report, so the loop's refusals are all held.
  ASSERT_TRUE(t.note(ip("10.1.0.0"), t0));
  for (std::size_t i = 0; i < RefusalTally::kAddresses + 5; ++i)
    EXPECT_FALSE(t.note(ip("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256)), t0 + 1s));
  auto r = t.due(t0 + 61s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, RefusalTally::kAddresses + 5);
  // Addresses stop at the bound while refusals keep counting.
  EXPECT_EQ(r->addresses, RefusalTally::kAddresses);
  EXPECT_TRUE(r->more_addresses);
}

}  // namespace
}  // namespace vorel::pair
