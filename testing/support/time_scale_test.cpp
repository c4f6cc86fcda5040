// The one reading of VOREL_TEST_TIME_SCALE that the C++ tests' deadlines
// grow by.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "vorel/test_support/time_scale.hpp"

namespace vorel::test_support {
namespace {

// Checks how a scale text is read and how limits grow by it. The first test hands texts straight
// to the parser; the second changes the process environment and reads it back through the scaling
// functions, so no other thread may use the environment meanwhile.
TEST(TestTimeScale, PositiveNumbersHoldAndEverythingElseIsOne) {
  struct Case {
    const char* text;
    double want;
  };
  // "inf" and "nan" parse but fail the finite check, "1e999" is out of range, and "2x", "1.5 " and
  // "1,5" leave characters unread.
  const Case cases[] = {
      {nullptr, 1.0}, {"", 1.0},   {"3", 3.0},    {"1.5", 1.5}, {"0.5", 0.5},   {"2e1", 20.0},
      {"0", 1.0},     {"-2", 1.0}, {"-0.5", 1.0}, {"abc", 1.0}, {"2x", 1.0},    {"1.5 ", 1.0},
      {" 1.5", 1.0},  {"+2", 1.0}, {"inf", 1.0},  {"nan", 1.0}, {"1e999", 1.0}, {"1,5", 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_time_scale(c.text), c.want) << (c.text ? c.text : "<unset>");
  }
}

// The environment is read at each call; limits are rounded up, never to 0.
TEST(TestTimeScale, ReadsTheEnvironmentAndScalesLimits) {
  const char* before = std::getenv("VOREL_TEST_TIME_SCALE");
  // Copied into a string because setenv may invalidate the pointer getenv gave.
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(::setenv("VOREL_TEST_TIME_SCALE", "1.5", 1), 0);
  EXPECT_EQ(test_time_scale(), 1.5);
  EXPECT_EQ(scaled(std::chrono::milliseconds(30000)), std::chrono::milliseconds(45000));
  // 1 ms times 1.5 is 1.5 ms, which the ceiling makes 2.
  EXPECT_EQ(scaled(std::chrono::milliseconds(1)), std::chrono::milliseconds(2));
  ASSERT_EQ(::setenv("VOREL_TEST_TIME_SCALE", "bad", 1), 0);
  EXPECT_EQ(scaled(std::chrono::milliseconds(30000)), std::chrono::milliseconds(30000));
  ASSERT_EQ(::unsetenv("VOREL_TEST_TIME_SCALE"), 0);
  EXPECT_EQ(test_time_scale(), 1.0);
  if (kept) ::setenv("VOREL_TEST_TIME_SCALE", kept->c_str(), 1);
}

}  // namespace
}  // namespace vorel::test_support
