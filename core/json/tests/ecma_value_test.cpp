/*
 * Checks how JSON values turn into script text and into comparison keys. The key tests build on
 * the text rules: primitives other than null use their text as key, whereas a missing value, and
 * null, arrays and objects, get reserved keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/ecma.hpp"

namespace vorel::json {
namespace {

Value u(std::uint64_t n) {
  return Value(n);
}

// Integers print as doubles: 18446744073709551615 rounds to 2^64, whose shortest script form is
// 18446744073709552000. Nested arrays flatten into one comma list in which null leaves an empty
// place, as in "1,2,3,,x".
TEST(JsStringOfValue, IsTheScriptToString) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(nullptr), "null"},
      {Value(false), "false"},
      {Value(true), "true"},
      {u(42), "42"},
      {Value::from_i64(-7), "-7"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(1e21), "1e+21"},
      {Value(-0.0), "0"},
      {u(18446744073709551615ull), "18446744073709552000"},
      {Value("text"), "text"},
      {Value(Array{}), ""},
      {Value(Array{Value(nullptr)}), ""},
      {Value(Array{Value(Array{})}), ""},
      {Value(Array{u(1), Value(Array{u(2), u(3)}), Value(nullptr), Value("x")}), "1,2,3,,x"},
      {Value(Array{Value(Object{}), Value(true)}), "[object Object],true"},
      {Value(Object{}), "[object Object]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(js_string_of_value(value), want);
}

TEST(JsStringOfOptionalValue, GivesUndefinedForNothing) {
  EXPECT_EQ(js_string_of_optional_value(std::nullopt), "undefined");
  EXPECT_EQ(js_string_of_optional_value(Value(nullptr)), "null");
  EXPECT_EQ(js_string_of_optional_value(Value(2.25)), "2.25");
}

TEST(JsValueKey, SeparatesMissingAndNonPrimitiveValues) {
  // The explicit lengths, 1 + 9 and 1 + 6, keep the leading zero byte; without them the strings
  // would be empty. That byte keeps the reserved keys apart from the ordinary texts "undefined"
  // and "object".
  const std::string undefined_key("\0undefined", 10);
  const std::string object_key("\0object", 7);
  EXPECT_EQ(js_value_key(std::nullopt), undefined_key);
  EXPECT_EQ(js_value_key(Value(nullptr)), object_key);
  EXPECT_EQ(js_value_key(Value(Array{})), object_key);
  EXPECT_EQ(js_value_key(Value(Array{u(1)})), object_key);
  EXPECT_EQ(js_value_key(Value(Object{})), object_key);
  EXPECT_NE(js_value_key(std::nullopt), js_value_key(Value(nullptr)));
  // A number and the text of its digits share a key, as do booleans and their text.
  EXPECT_EQ(js_value_key(u(1)), js_value_key(Value("1")));
  EXPECT_EQ(js_value_key(Value(1.0)), "1");
  EXPECT_EQ(js_value_key(Value(true)), js_value_key(Value("true")));
  EXPECT_EQ(js_value_key(Value(false)), "false");
  EXPECT_EQ(js_value_key(Value("")), "");
  EXPECT_EQ(js_value_key(Value(0.5)), "0.5");
}

}  // namespace
}  // namespace vorel::json
