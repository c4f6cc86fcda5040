/*
 * Checks the UTF-8 helpers at the edges of what they accept: validation, decoding one character at
 * an offset, encoding it back, and the two white space sets with the trim built on one of them.
 * Malformed input is data here, not a failure: decoding reports it through the returned size and
 * valid flag.
 */
#include "vorel/json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::json {
namespace {

TEST(Utf8, ValidityFollowsTheUnicodeDefinition) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The accepted row ends with U+10FFFF, the highest code point; F4 90 80 80 below is the next one
  // and is refused.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\x80", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80", false},      // never a lead byte
      {"\xE2\x80", false},          // cut short
      {"a\x80", false},             // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, DecodeTakesOneCharacterAndOneByteWhenMalformed) {
  const std::string grin = "\xF0\x9F\x98\x80";
  const Utf8Char c = decode_utf8(grin, 0);
  EXPECT_EQ(c.cp, U'\U0001F600');
  EXPECT_EQ(c.size, 4u);
  EXPECT_TRUE(c.valid);
  std::string back;
  append_utf8(back, c.cp);
  EXPECT_EQ(back, grin);

  const std::string surrogate = "\xED\xA0\x80";
  const Utf8Char strict = decode_utf8(surrogate, 0);
  EXPECT_EQ(strict.cp, 0xFFFDu);
  // A size of 1 lets a caller that advances by size go on after bad input. The second decoder
  // takes the same three bytes as one surrogate.
  EXPECT_EQ(strict.size, 1u);
  EXPECT_FALSE(strict.valid);
  const Utf8Char lenient = decode_utf8_with_surrogates(surrogate, 0);
  EXPECT_EQ(lenient.cp, 0xD800u);
  EXPECT_EQ(lenient.size, 3u);
  EXPECT_TRUE(lenient.valid);
}

TEST(Utf8, TheTwoWhiteSpaceSetsDifferOnlyWhereIntended) {
  for (char32_t c = 0; c < 0x10000; ++c) {
    // These two code points are the intended differences, checked one by one after the loop.
    if (c == 0x85 || c == 0xFEFF) continue;
    EXPECT_EQ(is_ecma_white_space(c), is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(is_ecma_white_space(0xFEFF));
  EXPECT_FALSE(is_unicode_white_space(0xFEFF));
  EXPECT_TRUE(is_unicode_white_space(0x85));
  EXPECT_FALSE(is_ecma_white_space(0x85));
  for (char32_t c : {U'\u180E', U'\u200B'}) {
    EXPECT_FALSE(is_ecma_white_space(c));
    EXPECT_FALSE(is_unicode_white_space(c));
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  // U+0085 and U+3000 are trimmed as whole characters, never byte by byte.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\xC2\x85\xE3\x80\x80", ""},
      {"\xC2\x85x y\xE2\x80\xA9", "x y"},
      {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},  // U+FEFF stays
      {" \x80 ", "\x80"},                                          // a stray byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorel::json
