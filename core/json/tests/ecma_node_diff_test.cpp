// Differential tests: our ECMAScript number and text rules against Node.js
// on many generated inputs, all answered by one node run per test.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ecma_node_oracle.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::json {
namespace {

using testing::double_from_hex;
using testing::double_to_hex;
using testing::NodeOracle;
using testing::to_hex;

// Collects mismatches and shows the first few, so a systematic fault does
// not print a hundred thousand lines.
class Mismatches {
 public:
  // Names the compared operation in the failure text, such as "String(x)", since one test may hold
  // several collectors.
  explicit Mismatches(std::string what) : what_(std::move(what)) {}
  void add(const std::string& detail) {
    // The first twelve details are kept, while the count goes on so that the final check reports
    // the real total.
    if (count_ < 12) shown_ += "\n  " + detail;
    ++count_;
  }
  // The check runs when the collector leaves scope, so a test needs no closing call. EXPECT_EQ
  // does not stop the test, so when one test holds two collectors both still report.
  ~Mismatches() { EXPECT_EQ(count_, 0u) << what_ << " differ from node:" << shown_; }

 private:
  std::string what_;
  std::string shown_;
  std::size_t count_ = 0;
};

// Compares bit patterns, because == would take -0 for +0 and would never match NaN with NaN. Two
// NaNs match whatever their sign or payload.
bool same_number(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

double from_bits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, 8);
  return x;
}

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// Every white space and line terminator of the script, plus the look-alikes
// that are not white space there.
const std::vector<char32_t> kSpaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,
                                       0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F,
                                       0x205F, 0x3000, 0xFEFF, 0x85,   0x180E, 0x200B};

// Fixed edge cases come first, then random values fill the list up to 110000. The seed is
// constant, so the same build of the test asks the same questions in each run.
std::vector<double> generated_doubles() {
  std::mt19937_64 rng(20240611);
  std::vector<double> xs = {0.0,
                            -0.0,
                            5e-324,
                            -5e-324,
                            1e21,
                            1e-7,
                            9007199254740993.0,  // 2^53 + 1 (rounds to 2^53)
                            1.7976931348623157e308,
                            1e20,
                            999999999999999999999.0,
                            1e-6,
                            0.000001,
                            1.5e-7,
                            123.456,
                            0.1 + 0.2,
                            2.2250738585072014e-308,
                            2.225073858507201e-308,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            18446744073709551616.0,
                            9223372036854775808.0};
  std::uniform_int_distribution<int> digits(1, 17);
  std::uniform_int_distribution<int> exp10(-330, 310);
  while (xs.size() < 110000) {
    // Half of the draws are raw bit patterns; short decimals and integers get a quarter each. Raw
    // patterns alone would seldom land on short decimals or on integers of moderate size.
    switch (rng() % 4) {
      case 0:
      case 1:  // any bit pattern: every exponent, subnormals, NaNs
        xs.push_back(from_bits(rng()));
        break;
      case 2: {  // short decimals near the plain / exponent borders
        const int k = digits(rng);
        // m starts with at most 17 digits, and 17 - k divisions by ten leave at most k. With k =
        // 3, fourteen divisions bring it down to 0..999.
        std::uint64_t m = rng() % 100000000000000000ull;
        for (int i = 17; i > k; --i) m /= 10;
        // Half of the exponents span the whole double range and beyond; the others lie in -12..27,
        // around 1e-7 and 1e21, where the script switches between plain and exponent form.
        const int e = rng() % 2 ? exp10(rng) : static_cast<int>(rng() % 40) - 12;
        // Extreme exponents are allowed: the power may overflow to infinity or underflow to zero,
        // and the -1 factor then yields -infinity or -0, which are useful inputs too.
        xs.push_back(static_cast<double>(m) * std::pow(10.0, e) * (rng() % 2 ? 1 : -1));
        break;
      }
      default:  // integers of every size
        // The shift of 0 to 63 spreads the sizes evenly over bit lengths: 63 leaves 0 or 1, and 0
        // keeps all 64 bits. Values above 2^53 may be rounded by the cast.
        xs.push_back(static_cast<double>(rng() >> (rng() % 64)));
        break;
    }
  }
  return xs;
}

TEST(EcmaNodeDiff, NumberToStringAndJsonTextMatchNode) {
  const std::vector<double> xs = generated_doubles();
  NodeOracle node;
  // Questions go in as the bits of the double, so no decimal conversion on our side can alter the
  // input before node sees it.
  for (const double x : xs) node.ask("num", double_to_hex(x));
  const auto answers = node.run();
  // run() returns no answers after a failure, so the test has to stop here before the loop indexes
  // answers by i.
  ASSERT_EQ(answers.size(), xs.size());
  Mismatches text("String(x)"), json("JSON.stringify(x)");
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const std::string& answer = answers[i];
    // One answer holds both texts, split at the first space: the String form, then the JSON form.
    // Without a space, find gives npos, and npos + 1 wraps to 0, so both parts would be the whole
    // answer.
    const auto space = answer.find(' ');
    const std::string want_text = answer.substr(0, space);
    const std::string want_json = answer.substr(space + 1);
    const std::string got_text = js_number_to_string(xs[i]);
    const std::string got_json = js_number_to_json_text(xs[i]);
    if (got_text != want_text) {
      text.add(double_to_hex(xs[i]) + ": ours " + got_text + ", node " + want_text);
    }
    if (got_json != want_json) {
      json.add(double_to_hex(xs[i]) + ": ours " + got_json + ", node " + want_json);
    }
  }
}

// The alphabet must not be empty, as its size is the divisor. A character listed twice is drawn
// twice as often, and n = 0 gives an empty string.
std::string random_digits(std::mt19937_64& rng, std::size_t n, std::string_view alphabet) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
  return out;
}

// Returns 0 and 20..419 with a chance of one in eight each, otherwise 1..6. The zero matters: it
// leaves out digits where the grammar may need them, as in "0x" or ".".
std::size_t short_count(std::mt19937_64& rng) {
  // Mostly short, sometimes very long.
  switch (rng() % 8) {
    case 0:
      return 0;
    case 7:
      return 20 + rng() % 400;
    default:
      return 1 + rng() % 6;
  }
}

// Builds text in the order of the grammar: spaces, sign, body, spaces. Many results are
// deliberately not numbers, since the refusal of bad text is compared with node just like the
// accepted values.
std::string random_number_text(std::mt19937_64& rng) {
  std::string s;
  auto spaces = [&] {
    for (std::size_t n = rng() % 3; n > 0; --n) s += utf8(kSpaces[rng() % kSpaces.size()]);
  };
  if (rng() % 3 == 0) spaces();
  if (rng() % 3 == 0) s.push_back("+-"[rng() % 2]);
  // Of ten draws, one gives an infinity or a near miss of it, two give a prefixed integer and
  // seven give a decimal.
  switch (rng() % 10) {
    case 0: {
      static const char* kInfinities[] = {"Infinity",  "infinity", "INFINITY",   "inf",
                                          "Infinity1", "Infinit",  "Infinity.0", "NaN"};
      s += kInfinities[rng() % 8];
      break;
    }
    case 1:
    case 2: {
      static const char* kPrefixes[] = {"0x", "0X", "0o", "0O", "0b", "0B", "00x"};
      static const char* kAlphabets[] = {"0123456789abcdefABCDEF", "01234567", "01"};
      const std::size_t p = rng() % 7;
      s += kPrefixes[p];
      // Each pair of prefixes shares an alphabet: p = 2 and 3 both give 1, the octal digits. The
      // seventh prefix, "00x", would give index 3, past the end of the array, so it is sent to the
      // hexadecimal digits.
      std::string_view alphabet = kAlphabets[p == 6 ? 0 : p / 2];
      std::size_t n = short_count(rng);
      if (rng() % 4 == 0) n = 13 + rng() % 30;  // around the double's precision
      // Runs of one digit make round-half cases in long hexadecimal numbers.
      if (rng() % 3 == 0) {
        s += random_digits(rng, 1 + rng() % 3, alphabet);
        // The run repeats either '0' or the middle character of the alphabet: 'b', '4' or '1'.
        // After a short head, a long run of zeros with or without a last digit tells an exact tie
        // from a value just above it.
        s += std::string(n, rng() % 2 ? alphabet[0] : alphabet[alphabet.size() / 2]);
        s += random_digits(rng, rng() % 2, alphabet);
      } else {
        s += random_digits(rng, n, alphabet);
      }
      // The extra character does not always spoil the text: 8 and 9 are hexadecimal digits, and a
      // trailing space is trimmed.
      if (rng() % 10 == 0) s += random_digits(rng, 1, "89gG_.x ");
      break;
    }
    default: {
      s += random_digits(rng, short_count(rng), "0123456789");
      if (rng() % 2) {
        s.push_back('.');
        s += random_digits(rng, short_count(rng), "0123456789");
      }
      if (rng() % 2) {
        s.push_back("eE"[rng() % 2]);
        if (rng() % 2) s.push_back("+-"[rng() % 2]);
        // Exponents of 280..339 sit around overflow and underflow. The 25-digit ones can exceed a
        // 64-bit integer, so a parser has to cope with an exponent it cannot store. The default
        // may add no digit at all, leaving a bare "e".
        switch (rng() % 5) {
          case 0:
            s += std::to_string(280 + rng() % 60);
            break;
          case 1:
            s += random_digits(rng, 25, "0123456789");
            break;
          default:
            s += random_digits(rng, rng() % 4, "0123456789");
        }
      }
      // The position runs from 0 to size() inclusive, so the stray character can also land before
      // the first or after the last one.
      if (rng() % 15 == 0) s.insert(rng() % (s.size() + 1), 1, "_, .e+-x"[rng() % 8]);
      break;
    }
  }
  if (rng() % 3 == 0) spaces();
  return s;
}

TEST(EcmaNodeDiff, StringToNumberMatchesNode) {
  std::mt19937_64 rng(77);
  std::vector<std::string> texts = {
      "", " \t\n42\xEF\xBB\xBF ",
      "\xC2\x85"
      "1",
      "\xE2\x80\xA8-0\xE2\x80\xA9", "0x" + std::string(300, 'f'), "0x20000000000001",
      "0x20000000000003", "0x1fffffffffffff8",
      // A tie in the first 120 bits broken by a digit past them.
      "0x20000000000001" + std::string(40, '0') + "1", "0x20000000000001" + std::string(40, '0'),
      "0b1" + std::string(52, '0') + "1" + std::string(90, '0') + "1", "0x" + std::string(256, '1'),
      "0b" + std::string(1100, '1'), "1e400", "-1e-400", "2.4703282292062327e-324",
      "2.4703282292062328e-324", "1.7976931348623158e308", "0." + std::string(400, '0') + "1e401",
      "1" + std::string(400, '0') + "e-100", "-", "+", ".", "-.5", "5."};
  // Texts of arbitrary doubles, subnormals included: shortest and long forms.
  for (int i = 0; i < 3000; ++i) {
    const double x = from_bits(rng());
    // A NaN would be printed as a word rather than a number, so it is skipped. Infinities stay:
    // they print as "inf", which the script does not accept as a number.
    if (std::isnan(x)) continue;
    char buf[128];
    // 17 significant digits are enough to identify a double, while "%.40e" gives 41 and tests
    // rounding of longer input. Both fit easily in the buffer.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.40e", x);
    texts.push_back(buf);
  }
  while (texts.size() < 40000) texts.push_back(random_number_text(rng));
  NodeOracle node;
  // ask_text sends the bytes as hex, so line feeds and spaces inside a text cannot break the
  // one-question-per-line format.
  for (const auto& t : texts) node.ask_text("tonumber", t);
  const auto answers = node.run();
  ASSERT_EQ(answers.size(), texts.size());
  Mismatches bad("Number(s)");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const double want = double_from_hex(answers[i]);
    const double got = js_string_to_number(texts[i]);
    if (!same_number(got, want)) {
      bad.add("[" + texts[i].substr(0, 80) + "] ours " + double_to_hex(got) + ", node " +
              answers[i]);
    }
  }
}

// Draws up to 11 code points, a quarter of them from kSpaces. The list holds the borders of the
// UTF-8 lengths (0x7F, 0x7FF/0x800, 0xFFFF/0x10000) and the neighbours of the surrogate range, but
// no surrogate, so the text remains valid UTF-8.
std::string random_text(std::mt19937_64& rng, bool space_ends) {
  static const std::vector<char32_t> kChars = {
      'a',    'Z',    '0',     ' ',     '-',      '_',    '.',    '!',    '~',    '*',    '\'',
      '(',    ')',    '/',     '?',     '#',      '&',    '=',    '+',    '%',    '"',    '\\',
      0x01,   0x1F,   0x7F,    0xE9,    0xFF,     0x100,  0x7FF,  0x800,  0x4E2D, 0xD7FF, 0xE000,
      0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0x200B, 0x200D, 0x202E, 0x2066};
  std::string s;
  auto spaces = [&] {
    for (std::size_t n = rng() % 4; n > 0; --n) s += utf8(kSpaces[rng() % kSpaces.size()]);
  };
  if (space_ends) spaces();
  for (std::size_t n = rng() % 12; n > 0; --n) {
    s += utf8(rng() % 4 == 0 ? kSpaces[rng() % kSpaces.size()] : kChars[rng() % kChars.size()]);
  }
  if (space_ends) spaces();
  return s;
}

TEST(EcmaNodeDiff, LengthTrimAndUriEncodingMatchNode) {
  std::mt19937_64 rng(4242);
  std::vector<std::string> texts = {
      "",     "a\xF0\x9F\x98\x80", "\xE3\x80\x80\xEF\xBB\xBF", "\xE2\x80\x8Bx", "A-z_0.9!~*'()",
      "a b&c"};
  while (texts.size() < 6000) texts.push_back(random_text(rng, rng() % 2));
  NodeOracle node;
  // The three questions for text i are answered at 3 * i, 3 * i + 1 and 3 * i + 2. Changing their
  // order here means changing the indexes below.
  for (const auto& t : texts) {
    node.ask_text("length", t);
    node.ask_text("trim", t);
    node.ask_text("uri", t);
  }
  const auto answers = node.run();
  ASSERT_EQ(answers.size(), texts.size() * 3);
  Mismatches length(".length"), trim(".trim()"), uri("encodeURIComponent");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    if (std::to_string(js_string_length(t)) != answers[3 * i]) {
      length.add(to_hex(t) + ": ours " + std::to_string(js_string_length(t)) + ", node " +
                 answers[3 * i]);
    }
    // Trimmed text is compared as hex, which keeps line feeds out of the answer lines and makes
    // invisible characters readable in a failure. A text trimmed to nothing gives an empty line,
    // which still counts as an answer.
    if (to_hex(js_trim(t)) != answers[3 * i + 1]) {
      trim.add(to_hex(t) + ": ours " + to_hex(js_trim(t)) + ", node " + answers[3 * i + 1]);
    }
    if (encode_uri_component(t) != answers[3 * i + 2]) {
      uri.add(to_hex(t) + ": ours " + encode_uri_component(t) + ", node " + answers[3 * i + 2]);
    }
  }
}

}  // namespace
}  // namespace vorel::json
