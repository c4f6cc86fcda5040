// Differential test of the ECMAScript-layout writer against Node.js: random
// documents full of control characters, line separators, non-ASCII and
// astral text, and numbers of every form, each written by JSON.stringify with
// widths 0, 1 and 2 and by our writer from our own parse of the same text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"

namespace vorel::json {
namespace {

// Turns each byte into two lowercase hex digits, so a text holding newlines, spaces or NUL stays
// one line in in.txt and one field in node's output.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    // Without the cast, a byte such as 0xE2 could be a negative char and the shifted value would
    // index in front of the table.
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// Builds random documents from one seeded generator; every choice draws from rng_, so adding or
// removing a draw changes all that follows it.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint64_t seed) : rng_(seed) {}

  Value make(int depth = 0) {
    // Kinds 0 to 5 are scalars and 6 to 8 are containers. From depth 5 on only scalars can be
    // picked, which ends the recursion with at most five containers nested.
    int kind = pick(depth >= 5 ? 6 : 9);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 0);
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
        return Value(text());
      case 6:
      case 7: {
        Array a;
        // Zero to four elements, so empty arrays turn up too.
        int n = pick(5);
        for (int i = 0; i < n; ++i) a.push_back(make(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        int n = pick(5);
        // Keys start with a letter: JSON.parse moves integer-like keys to the
        // front of an object, which a stored order never does.
        for (int i = 0; i < n; ++i) o.insert("k" + text(), make(depth + 1));
        return Value(std::move(o));
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must be positive, since zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  Value number() {
    switch (pick(6)) {
      case 0:
        return Value(rng_());
      case 1:
        // The shift clears the top bit, so the cast fits and the negation cannot overflow. The
        // lowest 64-bit integer therefore never comes from here; a fixed case in the test supplies
        // it.
        return Value::from_i64(-static_cast<std::int64_t>(rng_() >> 1));
      case 2:
        return Value(static_cast<std::uint64_t>(pick(1000)));
      case 3:
        // Gives 0 to 999.99 in hundredths: 1250 becomes 12.5, while 1200 becomes the whole number
        // 12.
        return Value::from_f64(pick(100000) / 100.0);
      default: {
        double d;
        // Random bits can spell an infinity or NaN, which JSON cannot write, so such draws are
        // repeated.
        do {
          d = std::bit_cast<double>(rng_());
        } while (!std::isfinite(d));
        return Value::from_f64(d);
      }
    }
  }

  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\x01",
                                          "\b",
                                          "\f",
                                          "\n",
                                          "\r",
                                          "\t",
                                          "\x1F",
                                          "\x7F",
                                          "(nul)",
                                          "é",
                                          "ß",
                                          "中",
                                          "ῷ",
                                          "\u2028",
                                          "\u2029",
                                          "\U0001F3B5",
                                          "\U0010FFFF",
                                          "€",
                                          "\xC2\x80",
                                          "\xEF\xBB\xBF",
                                          "<",
                                          "}",
                                          "]",
                                          "prompt with words"};
    std::string out;
    int n = pick(8);
    for (int i = 0; i < n; ++i) {
      std::size_t k = static_cast<std::size_t>(pick(std::size(kPieces)));
      // Appending a C string stops at its first NUL, so entry 15, "(nul)", only marks the place. A
      // piece added before it would shift the index.
      if (k == 15) {  // the NUL character
        out.push_back('\0');
      } else {
        out += kPieces[k];
      }
    }
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(JsonNodeDifferential, StringifyWidths012) {
  const char* node = "/usr/bin/node";
  ASSERT_TRUE(std::filesystem::exists(node)) << "Node.js is the reference for the layout";

  DocumentMaker maker(20240611);
  std::vector<std::string> texts;
  // The texts come from our compact writer, so node and our parser both start from the same bytes.
  for (int i = 0; i < 400; ++i) texts.push_back(to_compact_string(maker.make()));
  // Fixed cases beside the random ones.
  texts.push_back(R"({"a":[],"b":{},"c":[[]],"d":[{}],"e":-0,"f":1e21,"g":1e-7,"h":5e-324})");
  // The first three integers need more than the 53 bits of a double. Node rounds them,
  // 9007199254740993 to 9007199254740992, and our writer must print the same.
  texts.push_back(R"([18446744073709551615,-9223372036854775808,9007199254740993,0.1])");
  texts.push_back("\"\\u2028\\u2029\\ud83c\\udfb5\\u0000\\u007f\"");

  auto dir =
      std::filesystem::temp_directory_path() / ("vorel-json-node-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes both files, and so flushes them, before node is started.
    std::ofstream in(dir / "in.txt");
    for (const auto& t : texts) in << hex(t) << '\n';
    std::ofstream script(dir / "stringify.js");
    // Each input line yields one output line with three hex fields, for widths 0, 1 and 2 in that
    // order. filter(Boolean) drops the empty piece after the last newline.
    script << R"(
const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean);
const hex = (s) => Buffer.from(s, 'utf8').toString('hex');
const out = [];
for (const line of lines) {
  const v = JSON.parse(Buffer.from(line, 'hex').toString('utf8'));
  out.push([JSON.stringify(v), JSON.stringify(v, null, 1), JSON.stringify(v, null, 2)]
      .map(hex).join(' '));
}
process.stdout.write(out.join('\n') + '\n');
)";
  }
  // The input path comes after the script, which makes it process.argv[2].
  std::string cmd =
      std::string(node) + " " + (dir / "stringify.js").string() + " " + (dir / "in.txt").string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The pipe has been read to its end by now, and pclose waits for node to exit, so the directory
  // can go.
  int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << "node failed";

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line) && i < texts.size(); ++i) {
    auto v = parse(texts[i]);
    ASSERT_TRUE(v) << v.error().text() << " in " << texts[i];
    std::istringstream fields(line);
    // The order of the widths must match the order of the fields the script writes.
    for (unsigned width : {0u, 1u, 2u}) {
      std::string expected_hex;
      fields >> expected_hex;
      EXPECT_EQ(hex(json_to_indented_string(*v, width)), expected_hex)
          << "width " << width << " for " << texts[i];
    }
  }
  // Catches node printing fewer lines than there were texts, which would otherwise end the loop
  // early unnoticed.
  EXPECT_EQ(i, texts.size());
}

}  // namespace
}  // namespace vorel::json
