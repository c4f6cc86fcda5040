/*
 * Exercises the path of an analysis result that another tool hands over: its JSON text is read,
 * checked against the track and the size limits, and stored as a record beside its data. The first
 * tests need no disk and pin down error texts, limits and the record's JSON form. The storage test
 * works in a temporary folder and builds on itself: each step adds files to one track's folder,
 * and the later counts depend on what the earlier steps left there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/library/external_analysis.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vorel;
using namespace vorel::library;

namespace {

// An id of 26 characters. The result's ref has to name this same track for the check to pass.
constexpr std::string_view kTrack = "01hf7yat00abcdefghjkmnpqrs";

// Builds a complete message with chosen parts. data goes in as raw JSON; extra lands behind the
// last member and must start with a comma, which also allows a member to appear twice. The
// handoffId is fixed, so all bodies made here count as the same hand-off.
std::string result_body(std::string data = R"({"lufs":-14.0})", std::string extra = "",
                        std::string track = std::string(kTrack)) {
  return R"({"v":1,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","sentAt":"2025-01-01T00:00:00Z","ref":"vorel:track:)" +
         track + R"(","tool":{"id":"com.taqentaqen.meter","version":"1.2.0"},"summary":{"lufsIntegrated":-14.0,"bpm":120},"analysis":{"schema":"meter/1","data":)" +
         data + "}" + extra + "}";
}

// Reads in binary mode so that the bytes compare exactly; a file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Pins down which fault is reported first: broken JSON, then the version, then the shape of the
// rest. So version 2 with a ref of the wrong type is refused for its version, while version 2 in
// broken JSON is refused as JSON.
TEST(ExternalAnalysisResult, ReaderTexts) {
  struct Case {
    std::string body;
    std::string text;  // prefix of the error; empty: reads
  };
  // v has to be written as a plain whole number: 1.0 and 1e0 are refused here, unlike in
  // library.json. A null report reads as absent but a null summary does not, and the unknown
  // member sender is ignored. A repeated v is found while the JSON is read, a repeated ref only
  // when the members are.
  std::vector<Case> cases = {
      {result_body(), ""},
      {result_body("null", R"(,"report":null,"sender":{"x":1})"), ""},
      {R"({"v":2,"nonsense":[)", "analysis.result is not JSON: "},
      {R"({"v":2,"ref":5})", "analysis.result version 2 is not supported"},
      {R"({"v":"1"})", "analysis.result needs a numeric v"},
      {R"({"v":1.0})", "analysis.result needs a numeric v"},
      {R"({"v":1e0})", "analysis.result needs a numeric v"},
      {R"({"v":-1})", "analysis.result needs a numeric v"},
      {R"({"v":null})", "analysis.result needs a numeric v"},
      {R"({})", "analysis.result needs a numeric v"},
      {R"({"v":1})", "analysis.result is malformed: missing field `handoffId`"},
      {result_body("1", R"(,"summary":null)"), "analysis.result is malformed: "},
      {result_body("1", R"(,"report":{})"), "analysis.result is malformed: missing field `markdown`"},
      {result_body("1", R"(,"ref":"x")"), "analysis.result is malformed: duplicate field `ref`"},
      {result_body("1", R"(,"v":1)"), "analysis.result is not JSON: duplicate field `v`"},
      {R"({"v":1,"handoffId":"h","sentAt":"s","ref":"r","tool":{"id":"x"},"analysis":{"schema":"s","data":1}})",
       "analysis.result is malformed: missing field `version`"},
      {R"([1])", "analysis.result is not JSON: "},
  };
  for (auto& c : cases) {
    auto r = read_analysis_result(c.body);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      // Only the start is compared, because some messages go on with the JSON parser's own
      // wording.
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    }
  }
  // An unsupported version also has a code of its own, so a caller can tell it from other faults
  // without reading the text.
  auto version = read_analysis_result(R"({"v":3})");
  EXPECT_EQ(version.error().code(), "api_version_unsupported");
}

TEST(ExternalAnalysisResult, ChecksAndLimits) {
  // One good result serves as the base; every case below changes a copy in a single place, so the
  // message can only come from that change.
  auto base = *read_analysis_result(result_body());
  // Gives the error's text, or an empty string when the result passes.
  auto check = [&](AnalysisResult r, std::string_view track = kTrack) {
    auto c = check_analysis_result(track, r);
    return c ? std::string() : c.error().text();
  };
  EXPECT_EQ(check(base), "");
  // The id is compared exactly: the same letters in upper case are another track, and so is an id
  // whose last letter differs.
  EXPECT_EQ(check(base, "01HF7YAT00ABCDEFGHJKMNPQRS"), "Vorel no longer has this track");
  EXPECT_EQ(check(base, "01hf7yat00abcdefghjkmnpqrt"), "Vorel no longer has this track");
  auto r = base;
  // The three bytes are U+3000, the ideographic space, so blank means Unicode white space and not
  // just space and tab.
  r.handoff_id = " \t\xe3\x80\x80";
  EXPECT_EQ(check(r), "analysis.result needs a handoffId");
  r = base;
  r.analysis.schema = "";
  EXPECT_EQ(check(r), "analysis.schema is required");
  r = base;
  // The limit itself is allowed: 4 MiB is 4194304 bytes and passes, and one byte more gives the
  // 4194305 in the message.
  r.analysis.data.text = std::string(kMaxAnalysisDataBytes, '1');
  EXPECT_EQ(check(r), "");
  r.analysis.data.text.push_back('1');
  EXPECT_EQ(check(r), "analysis.data is 4194305 bytes; the limit is 4 MiB");
  r = base;
  // The same edge for the report, whose limit of 256 KiB is 262144 bytes.
  r.report = AnalysisReport{std::string(kMaxReportMarkdownBytes, 'x')};
  EXPECT_EQ(check(r), "");
  r.report->markdown.push_back('x');
  EXPECT_EQ(check(r), "report.markdown is over the 256 KiB limit");
  // A six-character escape counts as the character's own bytes.
  auto escaped = read_analysis_result(
      result_body("1", R"(,"report":{"markdown":")" + std::string(262143, 'x') + R"(\u00e9"})"));
  // The é takes two bytes in UTF-8, so 262143 + 2 = 262145 is one byte over the limit. Counting
  // characters would give 262144 and let it pass.
  ASSERT_TRUE(escaped);
  EXPECT_EQ(check(*escaped), "report.markdown is over the 256 KiB limit");
}

// Fixes the record's JSON form byte for byte, then shows what the reader accepts beyond it.
TEST(ExternalAnalysisRecord, WrittenForm) {
  ExternalAnalysisRecord rec;
  rec.record_id = "01hf7yat00abcdefghjkmnpqrs";
  rec.track_id = std::string(kTrack);
  rec.received_at = 1718000000000.0;
  rec.handoff_id = "h";
  rec.sent_at = "s";
  rec.tool = {"t", "1"};
  rec.summary.lufs_integrated = -14.0;
  rec.summary.bpm = 120.0;
  // Times and measurements are doubles and keep their .0, while dataBytes is a whole number.
  // Absent members of the record are written as null, but absent ones of the summary are left out,
  // as the empty summary below shows.
  EXPECT_EQ(write_external_analysis_record(rec),
            R"({"recordId":"01hf7yat00abcdefghjkmnpqrs","trackId":"01hf7yat00abcdefghjkmnpqrs","receivedAt":1718000000000.0,"handoffId":"h","correlationId":null,"sentAt":"s","sourceSha256":null,"tool":{"id":"t","version":"1"},"summary":{"lufsIntegrated":-14.0,"bpm":120.0},"analysisSchema":"","dataBytes":0,"reportMarkdown":null})");
  EXPECT_EQ(json::to_compact_string(analysis_summary_to_value(AnalysisSummary{})), "{}");
  auto back = read_external_analysis_record(write_external_analysis_record(rec));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
  // A record may also be an array of its twelve values in the written order. The unknown member in
  // tool is ignored, and the time may be a whole number.
  auto extra = read_external_analysis_record(
      R"(["01hf7yat00abcdefghjkmnpqrs","x",1,"h",null,"s",null,{"id":"t","version":"1","new":1},{},"sc",0,null])");
  EXPECT_TRUE(extra) << extra.error().text();
  EXPECT_FALSE(read_external_analysis_record(R"({"recordId":"x"})"));
  auto tool = read_tool_ref(R"({"id":"x"})");
  ASSERT_FALSE(tool);
  EXPECT_TRUE(tool.error().text().starts_with("missing field `version`"));
  // A null version is refused just as a missing one is.
  EXPECT_FALSE(read_tool_ref(R"({"id":"x","version":null})"));
}

// Stores one result, repeats the hand-off, then puts foreign, broken and unopenable entries beside
// the record before removing everything.
TEST(ExternalAnalysisStore, StoresOnceListsAndRemoves) {
  test_support::TempDir dir{"vorel-extanalysis"};
  ExternalAnalysisStore store{external_analysis_dir(dir.path())};
  EXPECT_EQ(store.root, dir.path() / "taqen" / "analysis");
  auto first = external_analysis_store(store, kTrack, *read_analysis_result(result_body(R"({"a":[1.0,2]})")));
  ASSERT_TRUE(first) << first.error().text();
  fs::path track_dir = store.root / std::string(kTrack);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(track_dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted. Both start with the record
  // id, and ".data.json" sorts before ".json".
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], first->record_id + ".data.json");
  EXPECT_EQ(names[1], first->record_id + ".json");
  // The data keeps the text it was sent with, 1.0 and not 1, and data_bytes is the length of that
  // text: 13 characters here.
  EXPECT_EQ(slurp(track_dir / names[0]), R"({"a":[1.0,2]})");
  EXPECT_EQ(first->data_bytes, 13u);
  EXPECT_EQ(slurp(track_dir / names[1]), write_external_analysis_record(*first));
  // The first ten characters of an id come from the time, so the record id must carry the moment
  // of receipt.
  EXPECT_EQ(first->record_id.substr(0, 10), new_library_id(first->received_at, "").substr(0, 10));

  // The same hand-off again: the first record, nothing written.
  auto again = external_analysis_store(store, kTrack, *read_analysis_result(result_body("2")));
  ASSERT_TRUE(again);
  // The second body has other data, 2 in place of the object, but the same handoffId. It is the
  // hand-off that identifies a result, not its content.
  EXPECT_EQ(again->record_id, first->record_id);
  EXPECT_EQ(std::distance(fs::directory_iterator(track_dir), fs::directory_iterator()), 2);

  // Names that are not records are passed over; unreadable records too.
  std::ofstream(track_dir / "notes.json") << "{}";
  std::ofstream(track_dir / "01HF7YAT00ABCDEFGHJKMNPQRS.json") << "{}";
  // The first two names are no track-style ids, one being upper case, while this one is well
  // formed and fails only when its content is read. The data file beside the real record is passed
  // over as well.
  std::ofstream(track_dir / "01hf7yat00abcdefghjkmnpqrz.json") << "broken";
  auto listed = list_track_analysis_records(store, kTrack);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // The record read tells a missing or broken record from one that cannot
  // be opened (a folder with a record's name here); the listing leaves both
  // kinds out and goes on.
  EXPECT_EQ(read_analysis_record_file(track_dir, first->record_id)->handoff_id, first->handoff_id);
  const auto missing = read_analysis_record_file(track_dir, "01hf7yat00abcdefghjkmnpqrs");
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_EQ(missing.error().text(), "analysis result not found");
  EXPECT_EQ(read_analysis_record_file(track_dir, "01hf7yat00abcdefghjkmnpqrz").error().text(),
            "analysis result not found");
  fs::create_directory(track_dir / "01hf7yat00abcdefghjkmnpqrt.json");
  const auto unopenable = read_analysis_record_file(track_dir, "01hf7yat00abcdefghjkmnpqrt");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().code(), "io");
  EXPECT_EQ(unopenable.error().text(), "external analysis storage failed");
  // The message stays general, while the cause keeps the system's error for whoever has to look
  // into it.
  EXPECT_TRUE(unopenable.error().cause.code == std::errc::is_a_directory);
  ASSERT_EQ(list_track_analysis_records(store, kTrack)->size(), 1u);
  // A pipe with a record's name is refused the same way, never waited on.
  test_support::make_fifo(track_dir / "01hf7yat00abcdefghjkmnpqrv.json");
  // The outer result says whether the call came back at all and the inner one is the read's own
  // answer. The path is captured by value, so a call left waiting would not refer to the test's
  // locals.
  auto piped = test_support::returns_beside_fifos(
      {track_dir / "01hf7yat00abcdefghjkmnpqrv.json"},
      [track_dir] { return read_analysis_record_file(track_dir, "01hf7yat00abcdefghjkmnpqrv"); });
  ASSERT_TRUE(piped) << "the record read waited on a pipe";
  ASSERT_FALSE(*piped);
  EXPECT_EQ(piped->error().code(), "io");
  EXPECT_EQ(piped->error().cause.text(), "not a regular file");
  auto listed_beside_pipe = test_support::returns_beside_fifos(
      {track_dir / "01hf7yat00abcdefghjkmnpqrv.json"},
      [store] { return list_track_analysis_records(store, kTrack); });
  ASSERT_TRUE(listed_beside_pipe) << "the listing waited on a pipe";
  ASSERT_EQ((*listed_beside_pipe)->size(), 1u);

  // Storing makes the track check itself, so a result whose ref names another track is refused
  // without a separate call.
  auto bad_track = external_analysis_store(store, "nope", *read_analysis_result(result_body()));
  EXPECT_EQ(bad_track.error().text(), "Vorel no longer has this track");

  // Removal takes the whole folder, including the stray files, the subfolder and the pipe made
  // above.
  ASSERT_TRUE(remove_track_external_analyses(store, kTrack));
  EXPECT_FALSE(fs::exists(track_dir));
  // Removing a track that has nothing stored succeeds, so the call can be repeated. The not_found
  // below is therefore about "x" not being an id, not about a missing folder.
  EXPECT_TRUE(remove_track_external_analyses(store, kTrack));
  EXPECT_EQ(remove_track_external_analyses(store, "x").error().code(), "not_found");
}
