/*
 * Pins down the text helpers that follow ECMAScript string rules, and the prompt, slug and URI
 * functions beside them, using UTF-8 literals and exact expected bytes. Lengths and cuts are
 * counted in UTF-16 units although the strings hold UTF-8, so the four-byte kGrin serves as the
 * character that counts as two. The other constants separate characters that are white space,
 * invisible, or both, because trimming and stripping use different sets.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorel/json/ecma.hpp"

namespace vorel::json {
namespace {

// U+1F600, two UTF-16 units.
const std::string kGrin = "\xF0\x9F\x98\x80";
const std::string kZwsp = "\xE2\x80\x8B";       // U+200B, invisible, not white space
const std::string kBom = "\xEF\xBB\xBF";        // U+FEFF, white space and invisible
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000
const std::string kNel = "\xC2\x85";            // U+0085, invisible, not white space

// Each row gives the result of trimming both ends and of trimming the end alone; the second keeps
// leading white space.
TEST(JsTrim, UsesTheScriptWhiteSpaceSet) {
  struct Case {
    std::string in, trimmed, trimmed_end;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {kIdeoSpace + kBom, "", ""},
      {kZwsp + "x", kZwsp + "x", kZwsp + "x"},
      {" \t\r\n\v\fa b\xC2\xA0", "a b", " \t\r\n\v\fa b"},
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE1\x9A\x80", "x", "\xE2\x80\xA8x"},
      {"\xE2\x80\x80y\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "y", "\xE2\x80\x80y"},
      {kNel + "z" + kNel, kNel + "z" + kNel, kNel + "z" + kNel},
      {"\xE1\xA0\x8E"
       "z",
       "\xE1\xA0\x8E"
       "z",
       "\xE1\xA0\x8E"
       "z"},  // U+180E stays
      {" " + kGrin + " ", kGrin, " " + kGrin},
      {"a\x80 ", "a\x80", "a\x80"},  // a stray byte is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(js_trim_end(c.in), c.trimmed_end) << c.in;
  }
}

// Bytes and units differ both ways: the two- and three-byte characters count one unit each, while
// a four-byte character counts two.
TEST(JsStringLength, CountsUtf16Units) {
  EXPECT_EQ(js_string_length(""), 0u);
  EXPECT_EQ(js_string_length("a" + kGrin), 3u);
  EXPECT_EQ(js_string_length("\xC3\xA9\xE4\xB8\xAD"), 2u);
  EXPECT_EQ(js_string_length("\xF4\x8F\xBF\xBF"), 2u);  // U+10FFFF
}

// A character that does not fit completely is dropped. In "ab" + kGrin the emoji takes units 3 and
// 4, so a limit of 3 gives "ab" and a limit of 4 keeps it.
TEST(JsTruncate, CutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ab" + kGrin + "c", 3, "ab"},
      {"ab" + kGrin + "c", 4, "ab" + kGrin},
      {"ab" + kGrin + "c", 5, "ab" + kGrin + "c"},
      {"ab" + kGrin + "c", 0, ""},
      {"abc", 100, "abc"},
      {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::string_view got = js_truncate(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.in << " to " << c.n;
    // The result points into c.in, so the argument must outlive it. The start has to match even
    // when the result is empty.
    EXPECT_EQ(got.data(), c.in.data());  // a view into the argument
  }
}

// Unlike js_truncate, this may cut through a surrogate pair, and the remaining half becomes
// U+FFFD. kGrin + "xy" has four units, so the last three are the low half, x and y. A count of 0
// gives an empty string, and one above the length gives the whole text.
TEST(JsSliceUtf16, KeepsTheLastUnits) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ab" + kGrin, 1, "\xEF\xBF\xBD"},  // the low half alone: U+FFFD
      {"ab" + kGrin, 2, kGrin},
      {"ab" + kGrin, 3, "b" + kGrin},
      {"ab" + kGrin, 10, "ab" + kGrin},
      {"ab" + kGrin, 0, ""},
      {kGrin + "xy", 3, "\xEF\xBF\xBDxy"},
      {"abcdef-123456", 6, "123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_slice_utf16(c.in, c.n), c.want) << c.in << " " << c.n;
}

// A run may mix different white space characters and still becomes one space. Runs at the ends
// shrink to a space too, as this function does not trim.
TEST(JsCollapseWhitespace, ReplacesEachRunByOneSpace) {
  EXPECT_EQ(js_collapse_whitespace("\ta\r\n\nb "), " a b ");
  EXPECT_EQ(js_collapse_whitespace("a" + kIdeoSpace + kBom + " b"), "a b");
  EXPECT_EQ(js_collapse_whitespace("a" + kZwsp + "b"), "a" + kZwsp + "b");
  EXPECT_EQ(js_collapse_whitespace(""), "");
}

TEST(StripInvisibleChars, RemovesTheInvisibleSetOnly) {
  std::string invisible;
  // These values are below 0x80, so each is a single UTF-8 byte. Adding them one by one also gets
  // the zero byte in, which would end a plain string literal.
  for (const char32_t c : {0x00, 0x08, 0x0B, 0x1F, 0x7F}) invisible.push_back(static_cast<char>(c));
  invisible += kNel + "\xC2\x9F" + kZwsp + "\xE2\x80\x8C\xE2\x80\x8D" + "\xE2\x80\xAA\xE2\x80\xAE" +
               "\xE2\x81\xA6\xE2\x81\xA9" + kBom;
  EXPECT_EQ(strip_invisible_chars("a" + invisible + "b"), "ab");
  // Tab, line feed, U+00A0, U+200E (left-to-right mark) and U+2060 stay.
  const std::string kept = "\t\n\xC2\xA0\xE2\x80\x8E\xE2\x81\xA0" + kGrin;
  EXPECT_EQ(strip_invisible_chars(kept), kept);
}

// The steps run in the order collapse, strip, trim, cut. In the first case the collapsed and
// stripped " hello world " is trimmed to "hello world", then cut to eight units. In the third, "xy
// " plus the emoji makes five units, so a limit of 4 drops the emoji whole and leaves the space.
TEST(CleanPromptText, CollapsesStripsTrimsAndCuts) {
  EXPECT_EQ(clean_prompt_text("  hello" + kZwsp + "  world  ", 8), "hello wo");
  // Spaces around an invisible character were collapsed before it went.
  EXPECT_EQ(clean_prompt_text("a " + kZwsp + " b", 40), "a  b");
  // The cut comes after trimming, so it may end on a space.
  EXPECT_EQ(clean_prompt_text(kBom + " x\x01y " + kGrin, 4), "xy ");
  EXPECT_EQ(clean_prompt_text(" \t ", 10), "");
}

// Works on UTF-8 bytes, so one character can give several escapes, with upper-case hex digits. The
// last input needs its explicit length because it starts with a zero byte.
TEST(EncodeUriComponent, EncodesEveryByteOutsideTheUnreservedSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A-z_0.9!~*'()", "A-z_0.9!~*'()"},
      {"a b&c", "a%20b%26c"},
      {"/?#[]@$,;:=+%", "%2F%3F%23%5B%5D%40%24%2C%3B%3A%3D%2B%25"},
      {"\xC3\xA9", "%C3%A9"},
      {kGrin, "%F0%9F%98%80"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_uri_component(in), want);
}

// The rows fix both limits, 3 and 40 characters, from either side. A dash may end a slug but not
// begin it.
TEST(IsValidSlug, ChecksLengthAndAlphabet) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc", true},
      {"a-b", true},
      {"0ab", true},
      {"ab-", true},
      {std::string(40, 'x'), true},
      {"ab", false},
      {"-ab", false},
      {std::string(41, 'x'), false},
      {"Abc", false},
      {"a_b", false},
      {"a b", false},
      {"ab\xC3\xA9", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_valid_slug(in), want) << in;
}

// The name part is cut to 40 characters before the dash and the first eight UTF-16 units of the
// key are added. For 39 letters plus " b" the cut falls right after the joining dash, hence "--k".
// A name with nothing usable becomes "style", and an empty key still leaves the final dash.
TEST(StyleSlug, LowerCasesAndJoinsRunsWithOneDash) {
  struct Case {
    std::string name, key, want;
  };
  const std::vector<Case> cases = {
      {"Lo-Fi  Beats!!", "0123456789", "lo-fi-beats-01234567"},
      {"!!!", "0123456789", "style-01234567"},
      {"", "k", "style-k"},
      {"\xC3\x9C"
       "ber Cool",
       "0123456789", "ber-cool-01234567"},
      // KELVIN SIGN lower-cases to k; dotted capital I to i and a combining dot.
      {"\xE2\x84\xAA"
       "ELVIN",
       "ab", "kelvin-ab"},
      {"\xC4\xB0stanbul", "ab", "i-stanbul-ab"},
      {"ABC_def", kGrin + "abcdefg", "abc-def-" + kGrin + "abcdef"},
      {std::string(39, 'a') + " b", "k", std::string(39, 'a') + "--k"},
      {std::string(45, 'Z'), "", std::string(40, 'z') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(style_slug(c.name, c.key), c.want) << c.name;
}

}  // namespace
}  // namespace vorel::json
