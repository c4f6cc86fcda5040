/*
 * Pins two logging helpers: WarnLimiter, which takes the time as an argument so that no test has
 * to wait, and cut_for_log, which shortens text without splitting a UTF-8 character.
 */
#include <gtest/gtest.h>

#include "vorel/door/warn_limiter.hpp"

using namespace vorel::door;

TEST(WarnLimiter, OnePerKindAMinuteThenTheCountLeftOut) {
  WarnLimiter w;
  const auto t0 = WarnLimiter::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(w.admit("refused request: host is not allowed", t0), 0u);
  EXPECT_EQ(w.admit("refused request: origin is not allowed", t0), 0u);  // another kind
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(w.admit("refused request: host is not allowed", t0 + std::chrono::seconds(59)),
              std::nullopt);
  }
  // The minute runs from the last admitted warning, and the answer counts the 1000 dropped since.
  EXPECT_EQ(w.admit("refused request: host is not allowed", t0 + std::chrono::seconds(60)), 1000u);
  EXPECT_EQ(w.admit("refused request: host is not allowed", t0 + std::chrono::seconds(61)),
            std::nullopt);
  // 125 is 65 seconds past the admission at 60; only the call at 61 was dropped.
  EXPECT_EQ(w.admit("refused request: host is not allowed", t0 + std::chrono::seconds(125)), 1u);
  EXPECT_EQ(w.admit("refused request: origin is not allowed", t0 + std::chrono::seconds(125)), 0u);
}

TEST(WarnLimiter, PathsAreCutOnACharacterBoundary) {
  EXPECT_EQ(cut_for_log("/v1/x", 256), "/v1/x");
  // The dots come on top of the 256 bytes.
  EXPECT_EQ(cut_for_log(std::string(300, 'a'), 256), std::string(256, 'a') + "...");
  // "é" is two bytes: a cut between them moves before it.
  std::string p = std::string(255, 'a') + "\xc3\xa9" + std::string(10, 'b');
  EXPECT_EQ(cut_for_log(p, 256), std::string(255, 'a') + "...");
}
