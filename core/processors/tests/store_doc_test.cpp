// The processor store document against node's JSON.stringify, its
// refusals, and the member order of jobs read from a file.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "vorel/json/json.hpp"
#include "vorel/processors/settings.hpp"
#include "vorel/processors/store_doc.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace {

namespace json = vorel::json;
namespace vp = vorel::processors;

// Gives the command's standard output. The exit status is ignored and a failed popen gives empty
// text, so a missing tool shows up as a text mismatch in the caller.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// node's indented form of a file's JSON.
std::string node_indented(const std::string& text, int width) {
  vorel::test_support::TempDir dir("vorel-store-doc");
  const auto path = dir.path() / "in.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(path) << text;
  // The shell takes the script in single quotes, so the script itself must contain none. With -e,
  // argv[1] is the first argument after the script, here the path.
  return run("node -e 'const fs=require(\"fs\");process.stdout.write(JSON.stringify(JSON.parse("
             "fs.readFileSync(process.argv[1],\"utf8\")),null," +
             std::to_string(width) + "))' " + path.string());
}

// The members stand in another order than a new job is written in, with an unknown "note" among
// them. "big" cannot be held exactly by a double.
const char* kJob = R"({"status":"running","id":"j1","note":[1,{"x":true}],"trackId":"t1",
  "capabilities":["bpm-detect","key-detect"],"pluginId":"p","pluginVersion":"1",
  "attempts":2,"progress":0.25,"sourceSha256":"aa","config":{"bpm-detect":{"big":
  10000000000000000001,"f":12.50},"key-detect":{"z":1}},"configHash":"h","createdAt":5,
  "updatedAt":6})";

const char* kResult = R"({"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":120.0,
  "confidence":null,"alternatives":[]},"extra":"kept","trackId":"t1","pluginId":"p",
  "pluginVersion":"1","resultSchema":1,"sourceSha256":"aa","configHash":"h","computedAt":7,
  "computeMs":12.50})";

// `jobs` and `results` are the text inside the arrays and may be empty. `more` goes after the
// results, so it must be empty or begin with a comma.
std::string document(const std::string& jobs, const std::string& results,
                     const std::string& more = "") {
  return R"({"note":"top","version":1,"jobs":[)" + jobs + R"(],"results":[)" + results + "]" +
         more + "}";
}

TEST(StoreDoc, EmptyDocumentText) {
  auto doc = vp::processor_store_doc_empty();
  EXPECT_EQ(vp::processor_store_doc_to_text(doc),
            "{\n \"version\": 2,\n \"settings\": {\n  \"defaults\": {},\n  \"providers\": [],\n"
            "  \"acknowledgements\": {}\n },\n \"jobs\": [],\n \"results\": [],\n"
            " \"benchmarks\": []\n}");
}

// Reads a version 1 document, writes it back and compares it with node's text of the same source,
// after the program's own changes have been made to that source by hand.
TEST(StoreDoc, WrittenAsNodeWritesTheReadDocument) {
  const std::string settings =
      R"(,"settings":{"defaults":{"key-detect":"p","bpm-detect":"q","x":1},"drop":1,"providers":[1],
      "acknowledgements":{"p":["1","r",3],"o":{"version":"2","upstreamRevision":"s",
      "acknowledgedAt":4,"keep":true}}},"benchmarks":[{"id":"b","trackId":"t1",
      "sourceSha256":"aa","providers":[["p","P","1",["bpm-detect"],"unreviewed"]],
      "createdAt":1,"updatedAt":2,"mine":null}],"note":"repeated")";
  // "x" among the defaults is not a capability: the whole document is refused.
  EXPECT_FALSE(vp::parse_processor_store_doc(document(kJob, kResult, settings)));
  // Six characters are the whole of `,"x":1`, comma included, so the remaining JSON stays valid.
  std::string ok = settings;
  ok.replace(ok.find(R"(,"x":1)"), 6, "");
  // The jobs with results and the settings are first accepted apart, so a refusal points to the
  // part that caused it.
  ASSERT_TRUE(vp::parse_processor_store_doc(document(kJob, kResult)));
  ASSERT_TRUE(vp::parse_processor_store_doc(document("", "", ok)));
  auto doc = vp::parse_processor_store_doc(document(kJob, kResult, ok));
  ASSERT_TRUE(doc);
  const std::string text = vp::processor_store_doc_to_text(*doc);
  // node keeps the first place of a repeated key and the last value; the
  // program then writes version 2, drops unknown settings members and
  // empties providers.
  std::string expected_src = document(kJob, kResult, ok);
  // The first match is the top-level version; the one in the acknowledgement holds text and comes
  // later.
  expected_src.replace(expected_src.find("\"version\":1"), 11, "\"version\":2");
  expected_src.replace(expected_src.find(R"("drop":1,"providers":[1],)"), 25, "");
  expected_src.replace(expected_src.find(R"("defaults")"), 0, "");
  std::string node_text = node_indented(expected_src, 1);
  // The settings object as written: defaults, providers, acknowledgements.
  const auto at = node_text.find("\"acknowledgements\"");
  // The insertion point already has its two-space indent, so the new member uses it, and the added
  // line break and two spaces indent "acknowledgements" again.
  node_text.insert(at, "\"providers\": [],\n  ");
  EXPECT_EQ(text, node_text);
  // The source number ends in 1; as a double it becomes 10000000000000000000, the same as in node.
  EXPECT_NE(text.find("\"big\": 10000000000000000000"), std::string::npos);
  EXPECT_NE(text.find("\"computeMs\": 12.5"), std::string::npos);

  auto settings_read = vp::stored_settings_from_doc(*doc);
  EXPECT_EQ(settings_read.defaults.at(vp::Capability::BpmDetect), "q");
  // The acknowledgement of "p" is an array, ["1","r",3], and its third item is read as the time.
  // The written text above still holds the array form.
  EXPECT_EQ(settings_read.acknowledgements.at("p").acknowledged_at, 3);
}

// Each job or result case changes one detail of a text that the test above shows to be accepted,
// so the refusal comes from that detail.
TEST(StoreDoc, RefusedDocuments) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Changes the first match only. `from` must occur in the job, since replace() throws when find()
  // gives npos.
  auto job_with = [](const std::string& from, const std::string& to) {
    std::string j = kJob;
    j.replace(j.find(from), from.size(), to);
    return j;
  };
  auto result_with = [](const std::string& from, const std::string& to) {
    std::string r = kResult;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  // The numeric cases sit just past a limit: 4294967296 is one above the largest 32-bit value and
  // 256 one above the largest 8-bit value. A resultSchema of 1.0 is refused although it equals 1,
  // while the document version may be written 2.0, as shown below.
  const std::vector<Case> cases = {
      {"status paused", document(job_with("\"running\"", "\"paused\""), "")},
      {"attempts -1", document(job_with("\"attempts\":2", "\"attempts\":-1"), "")},
      {"attempts 2^32", document(job_with("\"attempts\":2", "\"attempts\":4294967296"), "")},
      {"createdAt 1.5", document(job_with("\"createdAt\":5", "\"createdAt\":1.5"), "")},
      {"progress text", document(job_with("0.25", "\"0.25\""), "")},
      {"config tempo", document(job_with("\"key-detect\":{\"z\"", "\"tempo\":{\"z\""), "")},
      {"resultSchema 256", document("", result_with("\"resultSchema\":1", "\"resultSchema\":256"))},
      {"resultSchema 1.0", document("", result_with("\"resultSchema\":1", "\"resultSchema\":1.0"))},
      {"version text", R"({"version":"2","jobs":[],"results":[]})"},
      {"version 3", R"({"version":3,"jobs":[],"results":[]})"},
      {"no results", R"({"version":2,"jobs":[]})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":2,\"jobs\":[],\"results\":[]}"},
      {"trailing text", R"({"version":2,"jobs":[],"results":[]} x)"},
      {"job as array", R"({"version":2,"jobs":[[]],"results":[]})"},
      {"default not text", R"({"version":2,"jobs":[],"results":[],"settings":{"defaults":{"bpm-detect":1}}})"},
      {"settings array of three", R"({"version":2,"jobs":[],"results":[],"settings":[null,null,null]})"},
      {"not UTF-8", "{\"version\":2,\"jobs\":[],\"results\":[],\"n\":\"\xFF\"}"},
  };
  for (const Case& c : cases) EXPECT_FALSE(vp::parse_processor_store_doc(c.text)) << c.what;
  // Accepted edges: version 2.0, trailing white space, settings as a short
  // array, benchmarks not an array.
  for (const char* ok : {R"({"version":2.0,"jobs":[],"results":[]} 
	)",
                         R"({"version":2,"jobs":[],"results":[],"settings":[{},{}],"benchmarks":{}})"})
    EXPECT_TRUE(vp::parse_processor_store_doc(ok)) << ok;
}

TEST(StoreDoc, JobKeepsItsOrderAndLosesAbsentMembers) {
  std::string src = kJob;
  // Gives one capability as an object with a single null member. It is read like the plain name,
  // and the last check shows it written back as plain text.
  src.replace(src.find("\"key-detect\"]"), 13, "{\"key-detect\":null}]");
  // Puts key-detect first in the config and makes it a repeated key, so the later check can tell
  // the written order from the order read.
  src.replace(src.find("\"config\":{\"bpm-detect\""), 22, "\"config\":{\"key-detect\":{},\"bpm-detect\"");
  src.replace(src.find("\"updatedAt\":6"), 13, "\"updatedAt\":6,\"benchmarkId\":null");
  auto doc = vp::parse_processor_store_doc(document(src, ""));
  ASSERT_TRUE(doc);
  auto& job = doc->jobs[0];
  EXPECT_EQ(job.value.status, vp::ProcessorJobStatus::Running);
  job.value.error = vorel::processor_api::ProcessorErrorV1{"c", "m", true};
  // Brings the retained object in line with the typed value: known members keep their places, a
  // newly set one goes to the end, and one that is no longer set is removed. Changes to `value` do
  // not show in `retained` until this call.
  vp::ordered_processor_job_to_object(job);
  ASSERT_EQ(job.retained.members().back().key, "error");
  EXPECT_EQ(job.retained.members()[0].key, "status");
  EXPECT_EQ(job.retained.members()[2].key, "note");
  EXPECT_FALSE(job.retained.contains("benchmarkId"));  // null read as absent
  job.value.error.reset();
  vp::ordered_processor_job_to_object(job);
  EXPECT_FALSE(job.retained.contains("error"));
  // A new job: the fixed order, no benchmarkId, no error.
  vp::Ordered<vp::ProcessorJob> fresh{doc->jobs[0].value, {}};
  vp::ordered_processor_job_to_object(fresh);
  std::vector<std::string> keys;
  for (const auto& m : fresh.retained) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "trackId", "capabilities", "pluginId",
                                            "pluginVersion", "status", "attempts", "progress",
                                            "sourceSha256", "config", "configHash", "createdAt",
                                            "updatedAt"}));
  EXPECT_EQ(fresh.retained.find("config")->as_object().members()[0].key, "bpm-detect");
  // The config was read with key-detect first, yet bpm-detect leads here: the job's own members
  // keep their read order, but its config does not.
  EXPECT_EQ(job.retained.find("config")->as_object().members()[0].key, "bpm-detect");
  EXPECT_EQ(json::to_compact_string(*job.retained.find("capabilities")), R"(["bpm-detect","key-detect"])");
}

TEST(StoreDoc, CanonicalTextAgainstNode) {
  // The keys include a pair that sorts differently by encoding. In UTF-16, which node's sort
  // compares, the pair D83D DE00 comes before FF5A; in UTF-8 bytes it starts with F0 and would
  // come after EF.
  const std::string src =
      R"({"b":1,"a":[true,null,2.5,1.0,-3,"\u0001é"],"zeta":{},"éa":0,"\uff5a":1,"\ud83d\ude00":2,"Z":[{"y":1,"x":2}]})";
  auto v = json::parse(src);
  ASSERT_TRUE(v);
  vorel::test_support::TempDir dir("vorel-canonical");
  std::ofstream(dir.path() / "v.json") << src;
  // The script sorts the keys of objects at every depth, keeps arrays in order and leaves scalars
  // to JSON.stringify, so 1.0 becomes 1.
  const std::string node = run(
      "node -e 'const c=v=>Array.isArray(v)?\"[\"+v.map(c).join(\",\")+\"]\":v!==null&&typeof "
      "v===\"object\"?\"{\"+Object.keys(v).sort().map(k=>JSON.stringify(k)+\":\"+c(v[k])).join("
      "\",\")+\"}\":JSON.stringify(v);process.stdout.write(c(JSON.parse(require(\"fs\")."
      "readFileSync(process.argv[1],\"utf8\"))))' " +
      (dir.path() / "v.json").string());
  EXPECT_EQ(vp::canonical_json_text(*v), node);
  // An empty config is hashed as the two characters {}. printf adds no line break, which would
  // change the hash, and head drops the file name column after the 64 hex digits.
  EXPECT_EQ(vp::compute_config_hash({}), run("printf '{}' | sha256sum | head -c 64"));
}

}  // namespace
