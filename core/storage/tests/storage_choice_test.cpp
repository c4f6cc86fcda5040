/*
 * Tests the choice of a new data folder and the building of feedback links. The first part runs
 * candidate folders through `set_pending_storage_location` and compares both the answer and the
 * JSON document left in the data folder. The link part uses node as its reference: `run_node`
 * executes a generated script, and its output must match what the C++ side produced. It therefore
 * needs a `node` program on the PATH. The last test checks the system summary, name parsing and
 * form encoding against fixed values.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "test_util.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/feedback.hpp"

using namespace vorel::storage;
using vorel::storage::test::read_file;
using vorel::storage::test::TempDir;
using vorel::storage::test::write_file;
namespace fs = std::filesystem;

TEST(StorageChoice, ChecksBeforeRecording) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data / "..cache");
  DataDirConfig config{data, std::nullopt};
  const std::string already = "This is already Vorel\u2019s data location.";
  const std::string inside = "Choose a folder outside the current Vorel data location.";
  const std::string not_empty = "Choose an empty folder for Vorel data.";
  fs::create_directories(dir.path() / "hidden");
  // A single dot file is enough to make the folder count as not empty.
  write_file(dir.path() / "hidden" / ".x", "");
  struct Case {
    std::string chosen;
    std::string refusal;  // empty: accepted
  };
  // The first two rows spell the data folder itself in other ways: a doubled leading slash with a
  // trailing one, and "/./sub/..", which folds back to it although "sub" does not exist. The
  // folder that contains the data folder is refused with the same text as one inside it.
  const Case cases[] = {
      {"//" + data.string().substr(1) + "/", already},
      {data.string() + "/./sub/..", already},
      {data.string() + "/sub", inside},
      {dir.path().string(), inside},
      {(dir.path() / "hidden").string(), not_empty},
      {(data / "..cache").string(), ""},  // "..cache" is no way out: not inside
      {(dir.path() / "missing").string(), ""},
  };
  // The rows share one config, so their order matters: "..cache" and then "missing" are both
  // accepted, and the later choice replaces the earlier one in the document checked below.
  for (const auto& c : cases) {
    auto r = set_pending_storage_location(config, c.chosen);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.refusal) << c.chosen;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));  // accepted, not created
  EXPECT_EQ(read_file(data / "storage-location.json"),
            "{\n  \"version\": 1,\n  \"pendingDataPath\": \"" + (dir.path() / "missing").string() +
                "\"\n}");
  // dataPath is written back as read, even empty; no temporary stays.
  write_file(data / "storage-location.json", R"({"version":1,"dataPath":""})");
  fs::create_directories(dir.path() / "next");
  auto view = set_pending_storage_location(config, (dir.path() / "next").string());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->pending_data_path, (dir.path() / "next").string());
  EXPECT_EQ(read_file(data / "storage-location.json"),
            "{\n  \"version\": 1,\n  \"dataPath\": \"\",\n  \"pendingDataPath\": \"" +
                (dir.path() / "next").string() + "\"\n}");
  for (const auto& e : fs::directory_iterator(data)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  // Nothing chosen: the view, the document untouched.
  std::string before = read_file(data / "storage-location.json");
  // No value and an empty string are treated alike: both succeed without writing.
  ASSERT_TRUE(set_pending_storage_location(config, std::nullopt));
  ASSERT_TRUE(set_pending_storage_location(config, std::string()));
  EXPECT_EQ(read_file(data / "storage-location.json"), before);
}

namespace {

// Returns the script's standard output. If node cannot be started the result is empty, so a
// comparison with expected output fails rather than passes. The folder holding the script lives
// until the function returns, after `pclose` has waited for the process.
std::string run_node(const std::string& script) {
  TempDir dir;
  write_file(dir.path() / "t.js", script);
  std::string cmd = "node " + (dir.path() / "t.js").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// A JavaScript string literal of `s` (ASCII and UTF-8 passed through).
std::string js_literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A quote or backslash gets a backslash in front, so a"b becomes "a\"b". A raw newline would
    // end the literal and break the script, so it is written as an escape.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

TEST(FeedbackLink, QueryAndOriginAgreeWithNode) {
  FeedbackParams params;
  params.version = "1.2.3-beta.1";
  params.diag_ref = "diag-0123abcd";
  params.system = "Linux 6.1; x64; Some CPU (R) @ 3.0GHz; 16 GB RAM; GPU: none detected";
  params.unofficial = true;
  params.os = FeedbackOs::Linux;
  auto link = feedback_url(FeedbackKind::Bug, params);
  ASSERT_TRUE(link);
  // The query is compared as text, so the keys must come in this order and be escaped exactly as
  // URLSearchParams does it; slice(1) drops the leading question mark.
  std::string script =
      "const u = new URL(" + js_literal(*link) + ");\n"
      "const want = new URLSearchParams([['type','bug'],['version','1.2.3-beta.1'],"
      "['build','source'],['os','linux'],['diag','diag-0123abcd'],"
      "['sys'," + js_literal(*params.system) + "]]).toString();\n"
      "console.log(u.search.slice(1) === want, u.origin === new URL(" +
      js_literal(official_site()) + ").origin, u.pathname);\n";
  EXPECT_EQ(run_node(script), "true true /feedback\n") << *link;

  // Values that fail their patterns leave their keys out.
  params.version = "1.2 3";
  params.diag_ref = "diag-0123456789abcdef0";  // 17 digits
  params.system = " leading blank";
  auto bare = feedback_url(FeedbackKind::Question, params);
  ASSERT_TRUE(bare);
  // Only the keys with failing values go. The build and os keys do not depend on them and stay.
  EXPECT_EQ(*bare, official_site() + "/feedback?type=question&build=source&os=linux");

  // The origin test against node's URL for a table of links.
  const std::string site = official_site();
  // The links cover cases where text and meaning part: ":443" is the default port for https and
  // leaves the origin unchanged, and a bare "#" gives an empty hash, while ":444", a trailing
  // slash or "#f" makes a difference. The last link swaps the five letters of "https" for "http".
  const std::string links[] = {site + "/feedback?x=1", site + ":443/feedback", site + "/feedback#",
                               site + ":444/feedback",  site + "/feedback/",   site + "/feedback#f",
                               "http" + site.substr(5) + "/feedback"};
  std::string checks = "const site = new URL(" + js_literal(site) + ");\nconst out = [];\n";
  std::string ours;
  for (const auto& l : links) {
    // Each link gets a block of its own so that `const u` can be declared again.
    checks += "{ const u = new URL(" + js_literal(l) +
              "); out.push(u.protocol === 'https:' && u.origin === site.origin && !u.username && "
              "!u.password && !u.hash && u.pathname === '/feedback'); }\n";
    // Every entry ends in a comma, the last included, which is why the script adds one after its
    // join.
    ours += is_official_feedback_url(l) ? "true," : "false,";
  }
  checks += "console.log(out.join(',') + ',');\n";
  EXPECT_EQ(run_node(checks), ours + "\n");
}

TEST(FeedbackLink, SummaryFilterAndCut) {
  FeedbackSystemFacts facts;
  facts.platform = "linux";
  facts.os_version = "6.1.0-18-amd64";
  facts.arch = "x64";
  facts.cpu = "Intel\u00ae  Core\u2122   i7";
  facts.graphics = "";
  facts.memory_mb = 1536;
  // The trademark signs are dropped and runs of blanks shrink to one. 1536 MB is 1.5 GB and is
  // shown as 2, and an empty graphics name reads as "none detected".
  EXPECT_EQ(feedback_system_summary(facts),
            "Linux 6.1.0-18-amd64; x64; Intel Core i7; 2 GB RAM; GPU: none detected");
  facts.memory_mb = 511;
  facts.cpu = std::string(300, 'c');
  std::string s = feedback_system_summary(facts);
  // The overlong processor name pushes the summary to its cut at 200 characters. The 27 characters
  // up to and including "x64; " survive, followed by the name.
  EXPECT_EQ(s.size(), 200u);
  EXPECT_EQ(s.substr(0, 30), "Linux 6.1.0-18-amd64; x64; ccc");
  EXPECT_EQ(feedback_os_kind("win32", "10.0.22000"), FeedbackOs::Windows11);
  EXPECT_EQ(feedback_os_kind("win32", "10.0.19045"), FeedbackOs::Windows10);
  // Without a version to read, Windows counts as 10.
  EXPECT_EQ(feedback_os_kind("win32", ""), FeedbackOs::Windows10);
  EXPECT_EQ(feedback_os_kind("linux", ""), FeedbackOs::Linux);
  EXPECT_FALSE(parse_feedback_kind("Bug"));
  EXPECT_FALSE(parse_feedback_kind(" bug"));
  // This is form encoding, not plain percent encoding: a blank becomes a plus, the asterisk stays,
  // and the tilde is escaped.
  EXPECT_EQ(form_urlencode("a b;c,(x)/:~*"), "a+b%3Bc%2C%28x%29%2F%3A%7E*");
}
