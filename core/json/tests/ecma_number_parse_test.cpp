/*
 * Checks the conversion of texts and JSON values to doubles against fixed answers taken from the
 * ECMAScript rules. Each table row is passed to js_string_to_number or js_number_of_value, and
 * SameNumber judges the result, so a wrong sign of zero fails although == would accept it. Rows
 * are independent, and a failed one does not stop those after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vorel/json/ecma.hpp"

namespace vorel::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit-exact: -0 differs from +0; any NaN equals any NaN.
::testing::AssertionResult SameNumber(double got, double want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (std::memcmp(&got, &want, sizeof got) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << got << (std::signbit(got) ? " (sign set)" : "") << ", want " << want;
}

struct TextCase {
  std::string text;
  double want;
};

// Long inputs must be judged as a whole: "1" with 400 zeros and e-100 is 1e300, though its digits
// alone would overflow. In the tie rows, 0x20000000000001 lies halfway between 2^53 and 2^53 + 2
// and goes to the even 2^53. Forty more zeros scale that by 2^160, giving 2^213. One further digit
// 1 makes the scale 2^164 and lifts the value above the tie, so it rounds up to
// 0x1.0000000000001p+217.
TEST(JsStringToNumber, FollowsTheScriptGrammar) {
  const std::vector<TextCase> cases = {
      {"", 0.0},
      {" \t\n\r\v\f", 0.0},
      {" \t\n42\xEF\xBB\xBF ", 42},
      {"\xC2\x85"
       "1",
       kNaN},  // U+0085 is not white space
      {"\xE2\x80\xA8\xE3\x80\x80"
       "7\xE2\x80\xA9",
       7},
      {"Infinity", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"infinity", kNaN},
      {"INFINITY", kNaN},
      {"inf", kNaN},
      {"Infinity1", kNaN},
      {"NaN", kNaN},
      {".5", 0.5},
      {"5.", 5},
      {"-.5", -0.5},
      {".", kNaN},
      {"+", kNaN},
      {"-", kNaN},
      {"e5", kNaN},
      {".e5", kNaN},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"1e-3", 0.001},
      {"1e", kNaN},
      {"1e+", kNaN},
      {"1e3.5", kNaN},
      {"1_000", kNaN},
      {"1,000", kNaN},
      {"1 000", kNaN},
      {"++1", kNaN},
      {"007", 7},
      {"-0", -0.0},
      {"+0", 0.0},
      {"-0.0e5", -0.0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"0x", kNaN},
      {"0b", kNaN},
      {"0o", kNaN},
      {"0x1g", kNaN},
      {"0b102", kNaN},
      {"0o8", kNaN},
      {"0x1.8", kNaN},
      {"0x 1", kNaN},
      {"-0x10", kNaN},
      {"+0x10", kNaN},
      {"00x10", kNaN},
      {"0", 0.0},
      {"0x" + std::string(300, 'f'), kInf},
      {"0x20000000000001", 9007199254740992.0},  // 2^53 + 1: tie, to even
      {"0x20000000000003", 9007199254740996.0},  // 2^53 + 3: tie, to even (up)
      // A tie within the first 120 bits that a later non-zero digit breaks upwards.
      {"0x20000000000001" + std::string(40, '0') + "1", 0x1.0000000000001p+217},
      {"0x20000000000001" + std::string(40, '0'), 0x1p+213},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1" + std::string(400, '0') + "e-100", 1e300},
      {"0." + std::string(400, '0') + "1e401", 1.0},
      {"4.9e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(SameNumber(js_string_to_number(c.text), c.want)) << "text [" << c.text << "]";
  }
}

// Arrays and objects convert through their text. [7] becomes "7" and then 7, [[3]] becomes "3",
// and both [] and [null] become "" and then 0. [1,2] becomes "1,2", which is no number, and an
// object's "[object Object]" gives NaN as well. The integer 2^53 + 1 is a tie and rounds to the
// even 2^53.
TEST(JsNumberOfValue, ConvertsEachKind) {
  const Value empty_array{Array{}};
  const std::vector<std::pair<Value, double>> cases = {
      {Value(nullptr), 0.0},
      {Value(false), 0.0},
      {Value(true), 1.0},
      {Value(std::uint64_t{42}), 42},
      {Value::from_i64(-7), -7},
      {Value(2.5), 2.5},
      {Value(std::uint64_t{9007199254740993ull}), 9007199254740992.0},
      {Value("  12  "), 12},
      {Value(""), 0.0},
      {Value("x"), kNaN},
      {empty_array, 0.0},
      {Value(Array{Value(std::uint64_t{7})}), 7},
      {Value(Array{Value(" 8 ")}), 8},
      {Value(Array{Value(nullptr)}), 0.0},
      {Value(Array{Value(Array{Value(std::uint64_t{3})})}), 3},
      {Value(Array{Value(std::uint64_t{1}), Value(std::uint64_t{2})}), kNaN},
      {Value(Object{}), kNaN},
  };
  for (const auto& [value, want] : cases) {
    // The script text of the value labels a failed row, though different values can share a label:
    // null and "null" would look the same.
    EXPECT_TRUE(SameNumber(js_number_of_value(value), want)) << js_string_of_value(value);
  }
}

}  // namespace
}  // namespace vorel::json
