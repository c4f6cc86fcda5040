/*
 * Pins down the number parsing and formatting helpers with tables of input and expected text or
 * value, where an empty optional means no number was found.
 */
#include "vorel/hardware/js.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vorel::hardware {
namespace {

TEST(NumberHelpers, IntPrefix) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"42abc", 42},   {"  7", 7},       {"+3", 3},          {"-12 MiB", -12},
               {"-", {}},       {"+", {}},        {"", {}},           {"   ", {}},
               {"abc", {}},     {"[N/A]", {}},    {"\u00a012", 12},   {"1.5", 1}};
  for (const auto& c : cases) EXPECT_EQ(parse_int_prefix(c.text), c.want) << c.text;
  auto huge = parse_int_prefix(std::string(400, '9'));
  // 400 nines exceed the range of a double, and the result is infinity rather than absent.
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(*huge));
}

// Stricter at the start than the integer parser: a leading space or sign gives nothing. Reading
// stops at a second dot, so "1.5.3" is 1.5.
TEST(NumberHelpers, DecimalPrefix) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"1.5", 1.5}, {".5", 0.5}, {"5.", 5},     {"1.5.3", 1.5},
               {" 5", {}},   {"-1", {}},  {".", {}},     {"1536MB", 1536}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_prefix(c.text), c.want) << c.text;
}

// The stored binary value decides: 0.65 lies just above its decimal and gives 0.7, while 0.35 lies
// just below and gives 0.3.
TEST(NumberHelpers, ToFixed1) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{0.25, "0.3"},  {1.25, "1.3"}, {0.75, "0.8"}, {0.65, "0.7"}, {0.35, "0.3"},
               {2.5, "2.5"},   {-0.25, "-0.2"}, {12, "12.0"}, {3.75, "3.8"}, {0, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(to_fixed1(c.x), c.want) << c.x;
}

// One decimal, dropped when it is zero: 10922 / 1024 is 10.67 and prints 10.7, while 12282 / 1024
// is 11.99 and prints 12.
TEST(NumberHelpers, VramGbText) {
  struct Case {
    std::uint64_t mb;
    const char* want;
  } cases[] = {{8192, "8 GB"},  {12282, "12 GB"}, {10922, "10.7 GB"}, {768, "0.8 GB"},
               {0, "0 GB"},     {10240, "10 GB"}, {1280, "1.3 GB"}};
  for (const auto& c : cases) EXPECT_EQ(vram_gb_text(c.mb), c.want) << c.mb;
}

}  // namespace
}  // namespace vorel::hardware
