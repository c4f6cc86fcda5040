/*
 * Checks the functions that turn host records into JSON rows. Most tests compare the whole compact
 * text, so key order, defaults and number formats are all fixed, and a changed field shows up as a
 * changed string.
 */
#include <gtest/gtest.h>

#include "vorel/host/record_builders.hpp"
#include "vorel/json/json.hpp"

namespace vorel::host {
namespace {

std::string text(const json::Array& a) {
  return json::to_compact_string(json::Value(a));
}

TEST(UploadParts, PieceCounts) {
  // A part holds 8388608 bytes and the count rounds up: 8388608 gives 1, 8388609 gives 2 and
  // 16777216 gives exactly 2. An empty file still counts as one part.
  auto entries = upload_file_entries(
      "/jobs/j1",
      {{"empty.bin", "e3", 0}, {"a", "aa", 8388608}, {"b", "bb", 8388609}, {"c", "cc", 16777216}});
  EXPECT_EQ(entries[1].path, "/jobs/j1/output/a");
  EXPECT_EQ(text(upload_part_objects(entries)),
            R"([{"name":"empty.bin","bytes":0,"sha256":"e3","parts":1},)"
            R"({"name":"a","bytes":8388608,"sha256":"aa","parts":1},)"
            R"({"name":"b","bytes":8388609,"sha256":"bb","parts":2},)"
            R"({"name":"c","bytes":16777216,"sha256":"cc","parts":2}])");
}

TEST(BenchmarkProviders, NameAndLegalStatusDefaults) {
  // A provider without a name shows its id. For the legal status the fifth field wins over the
  // sixth, as p3 shows, and "unreviewed" is used when both are absent.
  std::vector<ProcessorProviderRecord> providers = {
      {"p1", std::nullopt, "1.0", {"bpm", "key"}, std::nullopt, std::nullopt},
      {"p2", "Two", "2.0", {}, std::nullopt, "evaluation-only"},
      {"p3", "Three", "3.0", {}, "blocked", "evaluation-only"},
  };
  EXPECT_EQ(
      text(benchmark_providers(providers)),
      R"([{"id":"p1","name":"p1","version":"1.0","capabilities":["bpm","key"],"legalStatus":"unreviewed"},)"
      R"({"id":"p2","name":"Two","version":"2.0","capabilities":[],"legalStatus":"evaluation-only"},)"
      R"({"id":"p3","name":"Three","version":"3.0","capabilities":[],"legalStatus":"blocked"}])");
}

TEST(QueuedInstallRows, PositionsCountFromTheActiveInstall) {
  std::vector<QueuedInstall> q = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(text(queued_install_rows(q, false)),
            R"([{"id":"a","version":"1","phase":"queued","position":0},)"
            R"({"id":"b","version":"2","phase":"queued","position":1}])");
  // With the flag set, an active install takes position 0, so the first queued row moves from 0 to
  // 1.
  EXPECT_EQ(queued_install_rows(q, true)[0].find("position")->as_u64(), 1u);
}

TEST(NumericSettingText, QuotedName) {
  // The expected text is a raw string, so its backslash is a real character: the quote inside the
  // name is escaped, while the value text is copied without quotes.
  EXPECT_EQ(numeric_setting_text("guid\"ance", "7.5"), R"("guid\"ance":7.5)");
}

TEST(SkippedFileRows, EcmaStringsAndDefaults) {
  auto skipped =
      json::parse(R"([{}, {"name": 3, "reason": null}, {"name": "a.txt", "reason": [1,2]}])");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(text(skipped_file_rows(skipped->as_array())),
            R"([{"name":"unknown","reason":"unsupported"},{"name":"3","reason":"null"},)"
            R"({"name":"a.txt","reason":"1,2"}])");
}

TEST(StyleIndexRows, ClampsOwnershipAndFirstWeightsFile) {
  StyleIndexEntry e;
  e.id = "s1";
  e.name = "Style";
  e.version = "1";
  e.categories = json::Array{"pop"};
  e.tags = json::Array{};
  e.bytes = -5;
  e.download_count = -1;
  e.has_preview = true;
  e.created_at = "2024-01-01";
  e.updated_at = "2024-01-02";
  e.owner_digest = "abc";
  e.files = {{"x.safetensors", "d1"}, {"y.safetensors", "d2"}};
  std::vector<std::string> asked;
  // Records each digest it is asked for, so the test can see which files were tried.
  auto lookup = [&](std::string_view d) -> std::optional<std::string> {
    asked.emplace_back(d);
    return d == "d2" ? std::optional<std::string>("adapter-2") : std::nullopt;
  };
  auto rows = style_index_rows({e}, "abc", lookup);
  EXPECT_EQ(
      text(rows),
      R"([{"id":"s1","name":"Style","version":"1","categories":["pop"],"tags":[],"bytes":0,)"
      R"("downloadCount":0,"hasPreview":true,"createdAt":"2024-01-01","updatedAt":"2024-01-02",)"
      R"("yours":true}])");
  // Only the first weights file is looked up. d2 would have matched but is not asked for, so the
  // row has no installedAdapterId.
  EXPECT_EQ(asked, std::vector<std::string>{"d1"});

  // The .bin file is passed over, which makes y.safetensors the first weights file. "ABC" against
  // "abc" shows that ownership compares case.
  e.files = {{"short.bin", "d0"}, {"y.safetensors", "d2"}};
  e.owner_digest = "ABC";
  auto rows2 = style_index_rows({e}, "abc", lookup);
  EXPECT_EQ(rows2[0].find("installedAdapterId")->as_string(), "adapter-2");
  EXPECT_FALSE(rows2[0].find("yours")->as_bool());
}

}  // namespace
}  // namespace vorel::host
