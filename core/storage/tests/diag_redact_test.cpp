/*
 * Checks that text and JSON bound for diagnostics lose user names, tokens and other private values
 * while ordinary text stays as it was. redact_text goes by patterns, by the live values in
 * SecretRegistry and by the configured home folders; redact_json_strings redacts the strings
 * inside a JSON value and, at errors level, also omits values by key. The registry and the home
 * folders outlast a single test, so the Redact fixture resets both before each one.
 */
#include "vorel/storage/diag_redact.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vorel/json/json.hpp"

namespace vorel::storage {
namespace {

// Covers code points up to U+FFFF, enough for the white space tested here. U+00A0 becomes C2 A0:
// 0xC0 | 2, then 0x80 | 0x20.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

class Redact : public ::testing::Test {
 protected:
  void SetUp() override {
    SecretRegistry::clear_for_tests();
    set_redaction_home_folders_for_tests({});
  }
  void TearDown() override { SecretRegistry::clear_for_tests(); }
};

// Many rows sit on either side of a rule's edge. Runs of 48 and 64 hex digits go, but 50, 65, or
// 64 after "diag-" stay; two long parts joined by a dot go, but the same 85 characters without the
// dot stay. A session header's value runs to the next white space, so in the compact JSON row the
// closing quote and the rest of the object go with it.
TEST_F(Redact, TextTable) {
  const std::string hex64(64, 'a');
  const std::string hex48 = std::string(47, '0') + "f";
  const std::string long_a(40, 'A'), long_b(45, 'b');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\alice\\music", "C:\\Users\\<user>\\music"},
      {"C:\\\\Users\\\\alice\\\\x", "C:\\\\Users\\\\<user>\\\\x"},
      {"c:/users/Alice Smith/x", "c:/users/<user>/x"},
      {"/home/bob/.config/vorel", "/home/<user>/.config/vorel"},
      {"/Users/carol", "/Users/<user>"},
      {"https://host/users/dave/page?x=1", "https://host/users/<user>/page?x=1"},
      {"see https://a.example/p?q=1#f next", "see https://a.example/p?<redacted> next"},
      {"\"https://a.example/p?q=1\"", "\"https://a.example/p?<redacted>\""},
      {"https://a.example/p?", "https://a.example/p?"},
      {"Authorization: Bearer abc.def,ghi", "Authorization: Bearer <redacted>"},
      {"xBEARER\ttok", "xBEARER\t<redacted>"},
      {"Bearer", "Bearer"},
      {"Bearerabc", "Bearerabc"},
      {"X-Vorel-Session: s3cr3tval more", "X-Vorel-Session: <redacted> more"},
      {"{\"x-vorel-session\":\"v\",\"a\":1}", "{\"x-vorel-session\":\"<redacted>"},
      {"x-vorel-shell: abcdefgh", "x-vorel-shell: <redacted>"},
      {"X-Vorel-Claim: 'zz' X-Vorel-Nonce=1", "X-Vorel-Claim: '<redacted> X-Vorel-Nonce=1"},
      {"key sk-abcdEFGH1234 end", "key <redacted> end"},
      {"hf_abcdefghij", "<redacted>"},
      {"sk-short", "sk-short"},
      {"sk-or-v1-0123456789abcdef", "<redacted>"},
      {long_a + "." + long_b + ".tail", "<redacted>.tail"},
      {long_a + long_b, long_a + long_b},
      {"token " + hex64 + " end", "token <redacted> end"},
      {hex48, "<redacted>"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {"diag-" + hex64, "diag-" + hex64},
      {"sha " + hex64 + "0", "sha " + hex64 + "0"},
      {"Sec-WebSocket-Protocol: vorel.bearer.abc123,other", "Sec-WebSocket-Protocol: vorel.bearer.<redacted>,other"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST_F(Redact, LiveValuesAndScopes) {
  {
    // This value fits none of the patterns: only its registration gets it redacted, and once s
    // leaves its scope the same text passes unchanged.
    ScopedSecret s("opaque-Value.42");
    EXPECT_EQ(redact_text("a opaque-Value.42 b"), "a <redacted> b");
    EXPECT_EQ(SecretRegistry::scrub("xopaque-Value.42x"), "x<redacted>x");
  }
  EXPECT_EQ(redact_text("a opaque-Value.42 b"), "a opaque-Value.42 b");
  // add refuses this five-character value, which then stays in the text.
  EXPECT_FALSE(SecretRegistry::add("short"));
  EXPECT_EQ(redact_text("short"), "short");
}

TEST_F(Redact, HomeOutsideHome) {
  // Just the last folder of the home path is replaced, and only where the name ends there, so
  // /var/lib/erinx is left alone.
  set_redaction_home_folders_for_tests({"/var/lib/erin"});
  EXPECT_EQ(redact_text("open /var/lib/erin/x and /var/lib/erin"), "open /var/lib/<user>/x and /var/lib/<user>");
  EXPECT_EQ(redact_text("/var/lib/erinx"), "/var/lib/erinx");
}

TEST_F(Redact, BearerFollowedByEveryWhiteSpace) {
  std::ifstream in("/usr/share/unicode/PropList.txt");
  ASSERT_TRUE(in) << "Debian unicode-data is needed";
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    // Takes lines such as "2000..200A ; White_Space" and those with a single code point, where hi
    // equals lo. The "; " in the search keeps Pattern_White_Space out.
    if (line.find("; White_Space") == std::string::npos) continue;
    auto range = line.substr(0, line.find(' '));
    unsigned lo = std::stoul(range.substr(0, range.find('.')), nullptr, 16);
    unsigned hi = range.find("..") != std::string::npos ? std::stoul(range.substr(range.find("..") + 2), nullptr, 16) : lo;
    for (unsigned cp = lo; cp <= hi; ++cp) {
      ++seen;
      EXPECT_EQ(redact_text("Bearer" + utf8(cp) + "tok123"), "Bearer" + utf8(cp) + "<redacted>") << cp;
    }
  }
  // Without this count, a file in which no line matched would pass with nothing tested.
  EXPECT_GE(seen, 25);
  // U+200B lacks the White_Space property, so it does not separate Bearer from a token.
  EXPECT_EQ(redact_text("Bearer" + utf8(0x200B) + "tok"), "Bearer" + utf8(0x200B) + "tok");
}

TEST_F(Redact, JsonLevels) {
  auto v = json::parse(R"({"prompt":3,"Prompt":"keep","meta":{"title":{"a":1}},"n":1.5,"b":true,"z":null,)"
                       R"("line":"{\"lyrics\":\"la \\\"la\\\"\",\"x\":1}","esc":"{\\\"prompt\\\": \\\"hi there\\\"}",)"
                       R"("path":"/home/fred/a"})");
  ASSERT_TRUE(v) << v.error().text();
  // Keys match by exact case, so Prompt is kept, and a matched key loses its whole value whatever
  // its type, like the object under title. JSON held inside a string is covered too, even with
  // escaped quotes.
  auto errors = json::to_compact_string(redact_json_strings(*v, DiagLevel::errors));
  EXPECT_EQ(errors,
            R"({"prompt":"<omitted>","Prompt":"keep","meta":{"title":"<omitted>"},"n":1.5,"b":true,"z":null,)"
            R"("line":"{\"lyrics\":\"<omitted>\",\"x\":1}","esc":"{\\\"prompt\\\": \\\"<omitted>\\\"}",)"
            R"("path":"/home/<user>/a"})");
  // Verbose keeps the prompt and the lyrics but still hides the user name in the path.
  auto verbose = json::to_compact_string(redact_json_strings(*v, DiagLevel::verbose));
  EXPECT_NE(verbose.find(R"("prompt":3)"), std::string::npos);
  EXPECT_NE(verbose.find(R"(la \\\"la\\\")"), std::string::npos);
  EXPECT_NE(verbose.find("/home/<user>/a"), std::string::npos);
}

}  // namespace
}  // namespace vorel::storage
