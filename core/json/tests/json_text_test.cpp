/*
 * Pins the exact behaviour of the JSON parser, the writers and the JavaScript-style number
 * conversions: failure texts and positions, number kinds, output bytes. Many tests are tables run
 * through one loop, so a new case is a new row. Expected parse failures go through parse_failure,
 * which folds the result into one string. The memory test instead parses without a limit first,
 * measures the value with heap_in_use, and derives the limits it tries from that figure.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <limits>
#include <string>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::json {
namespace {

// Bytes the allocator has handed out and not taken back; 0 when glibc's
// allocator is not the one in use (a sanitizer's).
std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  // Blocks that glibc maps directly are counted in hblkhd and not in uordblks, so a large array
  // buffer would go missing without the sum.
  return m.uordblks + m.hblkhd;
}

std::string parse_failure(std::string_view text, const ParseOptions& options = {}) {
  auto r = parse(text, options);
  // The marker equals none of the expected failure texts, so a text that parses by mistake shows
  // up as an ordinary string mismatch.
  if (r) return "(parsed)";
  return r.error().text();
}

TEST(JsonParse, FailureTexts) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"1a", "trailing characters at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_failure(c.text), c.failure) << c.text;
}

TEST(JsonParse, EveryTruncationFailsWithAPosition) {
  // Cut a document full of escapes, numbers and nesting at every byte: each
  // prefix is either a whole document or fails at a place inside the text.
  const std::string doc =
      R"({"a":[1,-2.5e-3,true,false,null,{"b":"x\"\\\n\u00e9\ud83c\udfb5y"}],"c":{}})";
  // The whole text must parse, or the failures below would say nothing about the cut.
  ASSERT_TRUE(parse(doc));
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = parse(std::string_view(doc).substr(0, n));
    if (r) continue;
    // The document holds escaped newlines but no real one, so the line stays 1 and the column
    // cannot pass the n bytes given.
    EXPECT_EQ(r.error().line, 1u) << n;
    EXPECT_LE(r.error().column, n) << n;
  }
  // Flipping any byte never reads outside the text (checked under the
  // sanitizer build) and never fails without a message.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // These bytes open or close strings, start escapes, values or exponents, or break UTF-8. Some
    // results are still valid, such as the first key "a" turned into "e", so a successful parse is
    // accepted as well.
    for (char c : {'\0', '"', '\\', '[', '{', '-', 'e', '\xC3', '\xFF'}) {
      std::string m = doc;
      m[i] = c;
      auto r = parse(m);
      if (!r) {
        EXPECT_FALSE(r.error().message.empty());
      }
    }
  }
}

// The table above compares the joined text; here the same failure is read field by field, and the
// message must not carry the position.
TEST(JsonParse, MessageAndPositionAreSeparate) {
  auto r = parse("[1,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing comma");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 4u);
}

TEST(JsonParse, DepthLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  // 127 levels are the most accepted; the 128th opening bracket is refused where it stands, before
  // its content is read.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_failure(deep), "recursion limit exceeded at line 1 column 128");
  // Objects count against the same limit. Each opening takes 5 bytes, so the 128th brace is at
  // column 127 * 5 + 1 = 636. The text is never closed, but the limit is met before the end of
  // input.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_failure(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonParse, MemoryLimit) {
  // Shapes of one array's elements, from the costliest per byte of text to
  // the cheapest.
  struct Shape {
    const char* name;
    std::string item;
  };
  const Shape shapes[] = {
      {"empty arrays", "[]"},
      {"empty objects", "{}"},
      {"digits", "0"},
      {"small strings", "\"s\""},
      {"long strings", "\"" + std::string(200, 's') + "\""},
      {"nested objects", R"({"a":{"b":{"c":0}}})"},
      {"deep nesting", std::string(100, '[') + std::string(100, ']')},
      {"one key repeated", R"({"k":0,"k":1,"k":2,"k":3,"k":4,"k":5,"k":6,"k":7,"k":8})"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::string text = "[";
    while (text.size() < 256 * 1024) {
      // A size above 1 means an element already follows the bracket, so the first one gets no
      // comma.
      if (text.size() > 1) text += ',';
      text += s.item;
    }
    text += ']';
    // What the read value holds: the bound must cover it, and not refuse a
    // text whose value fits with room.
    const std::size_t before = heap_in_use();
    auto whole = parse(text);
    ASSERT_TRUE(whole);
    // Must be read while the parsed value is still alive, since freeing it would bring the figure
    // back down.
    const std::size_t held = heap_in_use() - before;
    // A figure of 0 would make both limits below 0 and the checks meaningless. The skip leaves the
    // whole test, not just this shape.
    if (held < text.size()) GTEST_SKIP() << "the allocator does not report its use";

    ParseOptions fits;
    // Together the two limits bracket the parser's own count: for a value holding 1,000,000 bytes,
    // a limit of 2,500,000 must let it through unchanged and one of 900,000 must refuse it. A
    // change to how values are stored has to keep that count within this range for every shape.
    fits.max_memory = held * 5 / 2;
    auto read = parse(text, fits);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *whole);

    ParseOptions tight;
    tight.max_memory = held * 9 / 10;
    auto refused = parse(text, tight);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_memory_limit_error(refused.error()));
    EXPECT_EQ(refused.error().message,
              "memory limit of " + std::to_string(tight.max_memory) + " bytes exceeded");
    EXPECT_EQ(refused.error().line, 1u);
  }
}

TEST(JsonParse, MemoryLimitNamesOnlyItsOwnFailure) {
  ParseOptions o;
  o.max_memory = 1;
  EXPECT_TRUE(parse("0", o));  // a scalar allocates nothing
  // The same limit refuses an array of one scalar, and the position is that of the opening
  // bracket.
  EXPECT_EQ(parse_failure("[0]", o), "memory limit of 1 bytes exceeded at line 1 column 1");
  // One mebibyte is ample for this text, so the syntax error is what must be reported, even though
  // a limit is set.
  o.max_memory = 1 << 20;
  auto other = parse("[1,", o);
  ASSERT_FALSE(other);
  EXPECT_FALSE(is_memory_limit_error(other.error()));
}

TEST(JsonParse, TrailingWhitespaceOnly) {
  EXPECT_TRUE(parse("[1]\n  \t\r\n"));
  // The newline restarts the column count, so the space is column 1 and the "x" column 2.
  EXPECT_EQ(parse_failure("[1]\n x"), "trailing characters at line 2 column 2");
}

TEST(JsonParse, NumberForms) {
  // The spelling decides the kind: a fraction or exponent gives F64 even for whole values such as
  // 1.0 and 1e2. Plain integers stay integers while they fit 64 bits; 2^64 and -2^63 - 1 are one
  // step too far and become F64. "-0" is F64 because an integer would lose its sign. 1e-400
  // quietly becomes 0, whereas 1e400 is refused in the failure table.
  auto v = parse(
      "[0, 1, -1, 1.0, 1e2, -0, 18446744073709551615, 18446744073709551616, "
      "-9223372036854775808, -9223372036854775809, 1e-400]");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Kind::U64);
  EXPECT_EQ(a[1].as_u64(), 1u);
  EXPECT_EQ(a[2].as_i64(), -1);
  EXPECT_EQ(a[3].kind(), Kind::F64);
  EXPECT_EQ(a[4].kind(), Kind::F64);
  EXPECT_EQ(a[4].as_f64(), 100.0);
  EXPECT_EQ(a[5].kind(), Kind::F64);
  EXPECT_TRUE(std::signbit(a[5].as_f64()));
  EXPECT_EQ(a[6].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[7].kind(), Kind::F64);
  EXPECT_EQ(a[8].as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[9].kind(), Kind::F64);
  EXPECT_EQ(a[10].as_f64(), 0.0);

  auto d = parse("[1, -2, 9007199254740993]", {.numbers_as_double = true});
  ASSERT_TRUE(d);
  for (const Value& e : d->as_array()) EXPECT_EQ(e.kind(), Kind::F64);
  // 2^53 + 1 has no exact double; it lies halfway between two and rounds to the even one, 2^53.
  EXPECT_EQ(d->as_array()[2].as_f64(), 9007199254740992.0);
}

TEST(JsonParse, Strings) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83c\udfb5", "\u0000", "é🎵"])");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xF0\x9F\x8E\xB5");
  // Built by length, because a plain C string would end at the NUL and compare as empty.
  EXPECT_EQ(a[2].as_string(), std::string(1, '\0'));
  EXPECT_EQ(a[3].as_string(), "é🎵");
}

TEST(JsonParse, RepeatedKeys) {
  auto merged = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(merged);
  // A repeated key keeps its first place and takes the last value, so "b" stays ahead of "a" but
  // holds 3.
  EXPECT_EQ(to_compact_string(*merged), R"({"b":3,"a":2})");

  auto kept = parse(R"({"b":1,"a":2,"b":3})", {.keep_duplicate_keys = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(to_compact_string(*kept), R"({"b":1,"a":2,"b":3})");

  // Large objects take the hashed path.
  std::string big = "{";
  // Adds k0 to k39, then k7 again: the size must stay 40 and the new value must land at index 7,
  // as in the small object above.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"last\"}";
  auto b = parse(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->as_object().size(), 40u);
  EXPECT_EQ(b->as_object().members()[7].value.as_string(), "last");
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  write_string(out, "\t\x01/\xC3\xA9\"\\\x1F\x7F\xE2\x80\xA8");
  EXPECT_EQ(out, "\"\\t\\u0001/\xC3\xA9\\\"\\\\\\u001f\x7F\xE2\x80\xA8\"");
}

TEST(JsonWrite, RecordFloats) {
  struct Case {
    double x;
    const char* text;
  };
  // Whole values keep ".0" so that they read back as F64 and not as integers. Exponents begin at
  // 1e16 and below 0.00001, and carry a plus sign when positive. These bounds differ from the
  // JavaScript ones tested further down.
  const Case cases[] = {
      {3.0, "3.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {120.5, "120.5"},
      {0.25, "0.25"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_compact_string(Value::from_f64(c.x)), c.text) << c.x;
  // JSON has no spelling for NaN.
  EXPECT_EQ(to_compact_string(Value(std::nan(""))), "null");
}

TEST(JsonWrite, CompactAndIndented) {
  Value v =
      Object{{"items", Array{Object{{"a", 1}, {"b", Array{}}}, Object{}}}, {"n", -3}, {"s", "x"}};
  EXPECT_EQ(to_compact_string(v), R"({"items":[{"a":1,"b":[]},{}],"n":-3,"s":"x"})");
  EXPECT_EQ(to_indented_string(v, 2),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"n\": -3,\n"
            "  \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(to_indented_string(Object{{"a", Array{1.5}}}, 1), "{\n \"a\": [\n  1.5\n ]\n}");
  // Empty containers stay on one line at the top level too, just as they do when nested.
  EXPECT_EQ(to_indented_string(Object{}, 2), "{}");
  EXPECT_EQ(to_indented_string(Array{}, 2), "[]");
}

TEST(JsonWrite, EcmaLayout) {
  Value v = Object{{"a", Array{Value::from_f64(3.0), Value::from_f64(0.5)}},
                   {"big", std::uint64_t{9007199254740993ULL}},
                   {"e", Value::from_f64(1e21)},
                   {"z", Value::from_f64(-0.0)},
                   {"o", Object{}}};
  // An indent of 0 selects the compact layout. Numbers follow JavaScript here: 3.0 loses its
  // fraction, -0.0 its sign, and the integer 2^53 + 1 goes through a double and comes out as 2^53.
  EXPECT_EQ(json_to_indented_string(v, 0),
            R"({"a":[3,0.5],"big":9007199254740992,"e":1e+21,"z":0,"o":{}})");
  EXPECT_EQ(json_to_indented_string(v, 2),
            "{\n  \"a\": [\n    3,\n    0.5\n  ],\n  \"big\": 9007199254740992,\n"
            "  \"e\": 1e+21,\n  \"z\": 0,\n  \"o\": {}\n}");
  // The function appends, so the existing "x" must survive. The opening brace gets no indent of
  // its own; members stand at two spaces and the closing brace at one.
  std::string out = "x";
  json_stringify_object(out, Object{{"k", 1}}, 1, 1);
  EXPECT_EQ(out, "x{\n  \"k\": 1\n }");
}

TEST(JsonEquality, NumberFormsAndOrder) {
  // Both results are dereferenced unchecked, so the texts given must be valid JSON.
  auto eq = [](std::string_view a, std::string_view b) {
    return json_values_equal(*parse(a), *parse(b));
  };
  // Kind is part of equality: U64 1 and F64 1.0 differ although their values match, while 0.0 and
  // -0.0 are both F64 and equal. Member order is ignored, array order is not.
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("100", "1e2"));
  EXPECT_TRUE(eq("2", "2"));
  EXPECT_TRUE(eq("0.0", "-0.0"));
  EXPECT_TRUE(eq(R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"("Abc")", R"("abc")"));
  EXPECT_FALSE(eq("null", "false"));
  EXPECT_TRUE(Value(-1) == Value::from_i64(-1));
  EXPECT_TRUE(Value(1) == Value(1u));
}

TEST(JsNumber, ToString) {
  struct Case {
    double x;
    const char* text;
  };
  // Plain digits run from 0.000001 up to, but not including, 1e21. Only the shortest digits that
  // identify the double are printed and the rest is filled with zeros, so 2^63 ends in 6000 and
  // not in its exact 5808.
  const Case cases[] = {
      {123.456, "123.456"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "0"},
      {1.5e21, "1.5e+21"},
      {1.5e-7, "1.5e-7"},
      {9223372036854775808.0, "9223372036854776000"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(js_number_to_string(c.x), c.text) << c.x;
  EXPECT_EQ(js_number_to_json_text(std::nan("")), "null");
  EXPECT_EQ(js_number_to_json_text(2.5), "2.5");
}

TEST(JsNumber, NumberRule) {
  EXPECT_EQ(js_number_to_json(3.0).kind(), Kind::U64);
  EXPECT_EQ(js_number_to_json(3.5).kind(), Kind::F64);
  EXPECT_EQ(js_number_to_json(-7.0).as_i64(), -7);
  EXPECT_TRUE(js_number_to_json(std::nan("")).is_null());
  EXPECT_EQ(js_number_to_json(-0.0).as_u64(), 0u);
  EXPECT_EQ(js_number_to_json(1e19).as_u64(), 10000000000000000000ULL);
  // The integer comes from the shortest decimal text and not from the exact value of the double,
  // 9223372036854775808.
  EXPECT_EQ(js_number_to_json(9223372036854775808.0).as_u64(), 9223372036854776000ULL);
  // Above the 64-bit range the value stays F64, even though 1e20 would still print as plain
  // digits.
  EXPECT_EQ(js_number_to_json(1e20).kind(), Kind::F64);
  EXPECT_EQ(js_number_to_json(1e21).kind(), Kind::F64);
  EXPECT_EQ(js_number_to_json(18446744073709551616.0).kind(), Kind::F64);
  EXPECT_EQ(to_compact_string(js_number_to_json(120.0)), "120");
  EXPECT_EQ(to_compact_string(js_number_to_json(1e21)), "1e+21");
}

TEST(JsNumber, Normalize) {
  auto v =
      parse(R"([1, 2.0, "3", null, {"b": 1.5, "a": 4.0}, 9007199254740993, 18446744073709551615])");
  ASSERT_TRUE(v);
  Value n = js_normalize_json(*v);
  // The last element rounds to 2^64 as a double, which no longer fits U64, so it stays F64 and the
  // compact writer gives it an exponent. The string "3" is not turned into a number.
  EXPECT_EQ(to_compact_string(n),
            R"([1,2,"3",null,{"b":1.5,"a":4},9007199254740992,1.8446744073709552e+19])");
  Object o = js_normalize_map_entries({{"k", 1.0}, {"j", 2}, {"k", 3.5}});
  EXPECT_EQ(to_compact_string(o), R"({"k":3.5,"j":2})");
}

TEST(JsNumber, Base36) {
  EXPECT_EQ(to_base36(0), "0");
  EXPECT_EQ(to_base36(35), "z");
  EXPECT_EQ(to_base36(36), "10");
  EXPECT_EQ(to_base36(1296), "100");
  // The largest input gives the longest result, 13 digits.
  EXPECT_EQ(to_base36(std::numeric_limits<std::uint64_t>::max()), "3w5e11264sgsf");
}

}  // namespace
}  // namespace vorel::json
