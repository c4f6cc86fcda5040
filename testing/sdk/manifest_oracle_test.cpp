// The manifest writer, length limits and patterns against node: every
// answer here is computed by JavaScript itself, one node run per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ecma_node_oracle.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/sdk/manifest.hpp"
#include "vorel/sdk/validate.hpp"

namespace vorel::sdk {
namespace {

using json::testing::from_hex;
using json::testing::to_hex;

// Runs testing/sdk/manifest_oracle.js over "<op> <hex>" lines.
std::vector<std::string> ask_node(const std::vector<std::pair<std::string, std::string>>& qs) {
  std::vector<std::string> answers;
  // mkdtemp overwrites the six X's in place, so it gets the string's own buffer, and dir then
  // holds the real folder name.
  std::string dir = (std::filesystem::temp_directory_path() / "vorel-manifest-XXXXXX").string();
  // The empty list returned here is caught by the size ASSERT in each caller, before an answer is
  // indexed.
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder";
    return answers;
  }
  const std::filesystem::path in = std::filesystem::path(dir) / "in.txt";
  const std::filesystem::path out = std::filesystem::path(dir) / "out.txt";
  {
    // The inner block closes the stream, so the questions are on disk before node starts. Hex
    // keeps each question on one line whatever the text holds: "a.b\n" is sent as the bytes 61 2E
    // 62 0A, not as a line break. An empty text leaves nothing after the space.
    std::ofstream f(in, std::ios::binary);
    for (const auto& [op, text] : qs) f << op << ' ' << to_hex(text) << '\n';
  }
  // The single quotes stop the shell from splitting a path that contains spaces.
  const std::string cmd = "node '" + std::string(VOREL_SOURCE_DIR) +
                          "/testing/sdk/manifest_oracle.js' '" + in.string() + "' '" +
                          out.string() + "'";
  // A failed run is recorded without returning, so the temporary folder is still removed below.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "node failed: " << cmd;
  } else {
    std::ifstream f(out, std::ios::binary);
    // Answers carry no label. Line i of the output belongs to question i, and the tests pair them
    // by that index alone.
    for (std::string line; std::getline(f, line);) answers.push_back(line);
  }
  std::filesystem::remove_all(dir);
  // With one answer missing, the later ones would be compared with the wrong questions. Clearing
  // the list makes the caller stop at its size check instead of reporting a row of misleading
  // differences.
  if (answers.size() != qs.size()) {
    ADD_FAILURE() << "node gave " << answers.size() << " answers to " << qs.size();
    answers.clear();
  }
  return answers;
}

// This is an open JSON object ending in a comma, so whatever is appended must add at least one
// member and the closing brace.
const std::string kHead =
    R"({"id":"tq.vorel.x","name":"X","version":"1.0.0","kind":"engine","hostMinVersion":"0.1.0",)"
    R"("capabilities":["a"],"license":"MIT","author":{"name":"A","email":"e@x"},)";

// Each manifest is parsed and written by our code, and that text is then given to node. The
// comparison is therefore between two written forms, never with the source text below.
TEST(NodeOracle, WrittenTextEqualsJsonStringify) {
  // The second manifest holds numbers whose JavaScript form differs from the source: 4096.0
  // becomes 4096, 5e9 becomes 5000000000, 1e21 becomes 1e+21 and -0.0 becomes 0. Members such as
  // "zz" before "aa" would show up a writer that sorts its keys.
  const std::vector<std::string> manifests = {
      kHead + R"("assets":[]})",
      kHead +
          R"("assets":[{"path":"m/a.bin","sha256":"s","bytes":4096.0,"sources":[]},)"
          R"({"path":"b","sha256":"t","bytes":5e9,"sources":[{"kind":"gcs","url":"u","w":0.5}],)"
          R"("platforms":["linux"],"accel":["cuda"],"note":[1e21,1e-7,-0.0,123456789012]}],)"
          R"("executable":{"bin":"b","healthTimeoutMs":1500.5,"idleUnloadMinutes":0.5,"x":{"y":null}},)"
          R"("presets":[{"id":"p","name":"P","minVramMb":8192.0,"q":true}],)"
          R"("slots":[{"slot":"waveform.viewer","entry":"e.js","priority":2.0}],)"
          R"("configSchema":{"type":"object","max":1e300,"steps":[0.1,0.2,3.0],"s":"\u00e9\u2028"},)"
          R"("bugUrl":"https://b","zz":{"deep":[[{"n":-1.5e-10}]]},"aa":"last"})",
      kHead + R"("assets":[],"engine":{"protocolVersion":2.0,"descriptorAsset":"d",)"
              R"("execution":"local-sidecar","adapterIngress":"vorel-root-v1"},)"
              R"("modelLicenses":[{"spdx":"MIT","model":"m","summary":"s","termsUrl":"https://t",)"
              R"("revision":"r","skip":1}],"cloudProvider":{"id":"imagerouter","k":[]}})",
  };
  std::vector<std::pair<std::string, std::string>> qs;
  std::vector<std::string> ours;
  for (const std::string& text : manifests) {
    auto m = parse_plugin_manifest(text);
    ASSERT_TRUE(m) << m.error().text();
    const std::string written = json::json_to_indented_string(plugin_manifest_to_json(*m), 2);
    ours.push_back(written);
    // Node normalises what we wrote: equal text means our numbers, key
    // order and escapes are already what JavaScript writes.
    qs.emplace_back("stringify", written);
  }
  auto answers = ask_node(qs);
  ASSERT_EQ(answers.size(), ours.size());
  // Written manifests span several lines, so node's answer comes back as hex to fit the one-line
  // protocol.
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(from_hex(answers[i]), ours[i]);
}

// Texts of `n` code units made of BMP, astral or mixed characters.
std::vector<std::string> texts_around(std::size_t limit) {
  std::vector<std::string> out;
  // For a limit of 120 this gives n = 119, 120 and 121, which shows that the limit itself is still
  // accepted and that refusal starts one unit later.
  for (std::size_t n : {limit - 1, limit, limit + 1}) {
    out.push_back(std::string(n, 'a'));
    std::string bmp, astral, mixed;
    // Two bytes but one UTF-16 code unit: at n = 120 the text is 240 bytes long, so a check that
    // counted bytes would refuse it wrongly.
    for (std::size_t i = 0; i < n; ++i) bmp += "\xC3\xA9";
    // Four bytes but two code units, hence n / 2 characters. An odd n is filled up with one "b":
    // 121 gives 60 characters and the "b". A check that counted characters would see only 61.
    for (std::size_t i = 0; i < n / 2; ++i) astral += "\xF0\x9F\x8E\xB5";
    if (n % 2) astral += "b";
    for (std::size_t i = 0; i + 2 <= n; i += 2) mixed += "\xE2\x82\xAC\xF0\x9F\x98\x80";
    while (json::js_string_length(mixed) < n) mixed += "z";
    out.push_back(bmp);
    out.push_back(astral);
    out.push_back(mixed);
  }
  return out;
}

TEST(NodeOracle, LengthLimitsAgreeWithStringLength) {
  struct Limit {
    std::size_t limit;
    std::string key;  // notice member, or "token" for a skin token
  };
  const Limit limits[] = {{120, "model"}, {600, "summary"}, {200, "token"}};
  std::vector<std::pair<std::string, std::string>> qs;
  // Filled in step with qs, so entry i here goes with answer i from node.
  std::vector<std::pair<std::size_t, bool>> refused;  // limit, refused by us
  for (const Limit& l : limits) {
    for (const std::string& s : texts_around(l.limit)) {
      bool refused_here;
      if (l.key == "token") {
        // Apart from the token the document has to be valid, because a refusal for any other
        // reason would be counted as a length refusal.
        json::Object doc{{"id", "s"},
                         {"name", "S"},
                         {"version", "1.0.0"},
                         {"tokens", json::Object{{"wave.fg", s}}}};
        refused_here = !validate_skin_manifest(json::Value(doc), "S").has_value();
      } else {
        json::Object notice{{"spdx", "MIT"},
                            {"model", "m"},
                            {"summary", "s"},
                            {"termsUrl", "https://t"},
                            {"revision", "r"}};
        // The long text has to take the place of the short default set above. If the default
        // stayed, no length would be refused.
        notice.insert(l.key, s);
        json::Object m{{"id", "tq.vorel.x"},
                       {"name", "X"},
                       {"version", "1.0.0"},
                       {"kind", "engine"},
                       {"hostMinVersion", "1.0.0"},
                       {"license", "MIT"},
                       {"capabilities", json::Array{}},
                       {"assets", json::Array{}},
                       {"author", json::Object{{"name", "A"}}},
                       {"modelLicenses", json::Array{json::Value(notice)}}};
        refused_here = !validate_plugin_manifest(json::Value(m), "P").has_value();
      }
      qs.emplace_back("length", s);
      refused.emplace_back(l.limit, refused_here);
    }
  }
  auto answers = ask_node(qs);
  ASSERT_EQ(answers.size(), refused.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The expected result rests on the length node measured, not on the length texts_around aimed
    // for.
    const std::size_t js_length = std::stoul(answers[i]);
    // Refusal must happen exactly when the length exceeds the limit: for "model", 120 units pass
    // and 121 do not.
    EXPECT_EQ(refused[i].second, js_length > refused[i].first)
        << "length " << js_length << " against " << refused[i].first;
  }
}

TEST(NodeOracle, PatternsAgreeWithJavaScriptRegExps) {
  std::vector<std::string> texts = {"tq.vorel.engine.acestep",
                                    "tq.x-1.y",
                                    "Tq.x",
                                    "x",
                                    ".a.b",
                                    "a.b\n",
                                    "a..b",
                                    "a.-",
                                    "1.2.3",
                                    "01.2.3",
                                    "1.2.3-beta.1+build.5",
                                    "1.2",
                                    "v1.2.3",
                                    "1.2.3 ",
                                    "1.2.3\n",
                                    std::string(64, 'a'),
                                    std::string(64, 'A'),
                                    std::string(63, 'f'),
                                    "https://x",
                                    "HTTPS://x",
                                    "https://",
                                    "https://a b",
                                    "https://a\tb",
                                    "http://x",
                                    "https://a\xC2\xA0",
                                    "https://a\xE3\x80\x80",
                                    "https://a\xE2\x80\xA8",
                                    "https://a\xE1\x9A\x80",
                                    "https://a\xE2\x80\x8B",  // U+200B is not white space in either
                                    "hTtPs://\xC3\xA9",
                                    "MIT",
                                    "LicenseRef-vendor.1",
                                    "MIT OR Apache-2.0",
                                    "-MIT",
                                    "Apache-2.0+",
                                    std::string(32, 'r'),
                                    std::string(33, 'r'),
                                    "r_1-2.3",
                                    "_r",
                                    ""};
  // Covers the 95 printable ASCII characters, each as the last character of an id, the first after
  // the https prefix and the second of a short token. Stopping before 0x7f also keeps a signed
  // char from overflowing.
  for (char c = 0x20; c < 0x7f; ++c) {
    texts.push_back(std::string("a.b") + c);
    texts.push_back(std::string("https://") + c);
    texts.push_back(std::string("r") + c);
  }
  std::vector<std::pair<std::string, std::string>> qs;
  // Every text is asked about twice. The pattern answers fill the first half of the list and the
  // prefix answers the second, so the prefix answer for text i is at texts.size() + i.
  for (const std::string& t : texts) qs.emplace_back("patterns", t);
  for (const std::string& t : texts) qs.emplace_back("https", t);
  auto answers = ask_node(qs);
  ASSERT_EQ(answers.size(), texts.size() * 2);
  // The order is part of the protocol: node answers with one digit per pattern, and the digits are
  // compared as a whole string. A pattern added or moved here needs the same change in the script.
  const ManifestPattern all[] = {ManifestPattern::ReverseDnsId, ManifestPattern::Semver,
                                 ManifestPattern::Sha256Hex,    ManifestPattern::HttpsUrl,
                                 ManifestPattern::SpdxId,       ManifestPattern::RevisionToken};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string ours;
    for (ManifestPattern p : all) ours += matches_pattern(p, texts[i]) ? '1' : '0';
    EXPECT_EQ(ours, answers[i]) << "text: " << texts[i];
    EXPECT_EQ(has_https_prefix(texts[i]) ? "1" : "0", answers[texts.size() + i])
        << "text: " << texts[i];
  }
}

}  // namespace
}  // namespace vorel::sdk
