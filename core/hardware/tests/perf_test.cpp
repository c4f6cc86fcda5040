/*
 * Checks how many threads a performance profile yields and how the choice is read from and saved
 * to perf-settings.json. The read tests put something at that path in a temporary folder, then
 * build a PerfStore from the folder and a made-up core count. The set test goes the other way,
 * from a request to the saved text, and also checks that a refused request leaves that text
 * untouched. Only the last test depends on the real core count of the host.
 */
#include "vorel/hardware/perf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hw_test_util.hpp"
#include "vorel/json/json.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::hardware {
namespace {

void write(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST(PerfProfiles, CountsByCores) {
  struct Case {
    // Max equals the core count in each row, and balanced is two less but at least 1: 16 cores
    // give 14, 3 cores give 1. Safe is no steady share of the cores, as 4 and 8 cores both give 2.
    std::uint64_t n, safe, balanced, max;
  } cases[] = {{1, 1, 1, 1},    {2, 1, 1, 2},    {4, 2, 2, 4},     {8, 2, 6, 8},
               {12, 4, 10, 12}, {16, 5, 14, 16}, {32, 10, 30, 32}, {3, 1, 1, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(perf_thread_counts(c.n), (PerfThreads{c.safe, c.balanced, c.max})) << c.n;
}

TEST(PerfProfiles, ReadingTheDocument) {
  vorel::test_support::TempDir dir("vorel-hardware");
  struct Case {
    // A missing file, broken JSON, a non-object and the wrongly cased "Max" all end in the
    // balanced default, 6 threads of 8. Custom counts are held between 1 and the core count, so 64
    // becomes 16; a fraction such as 3.5 gives 1, not 3.
    std::optional<std::string> doc;  // absent: no file
    std::uint64_t cores;
    std::uint64_t threads;
  } cases[] = {
      {std::nullopt, 8, 6},
      {"not json", 8, 6},
      {R"({"profile":"Max"})", 8, 6},
      {R"({"profile":"max"})", 8, 8},
      {R"({"profile":"safe"})", 12, 4},
      {R"({"profile":"custom","customThreads":0})", 16, 1},
      {R"({"profile":"custom","customThreads":64})", 16, 16},
      {R"({"profile":"custom","customThreads":3.5})", 16, 1},
      {R"({"profile":"custom","customThreads":-3})", 16, 1},
      {R"({"profile":"custom","customThreads":5,"other":1})", 16, 5},
      {R"([1,2])", 8, 6},
  };
  for (const auto& c : cases) {
    // The folder is shared by the cases, so a document from the round before must go first, or a
    // case without one would read it.
    std::filesystem::remove(dir.path() / "perf-settings.json");
    if (c.doc) write(dir.path() / "perf-settings.json", *c.doc);
    PerfStore store(dir.path(), c.cores);
    EXPECT_EQ(perf_threads(store), c.threads) << c.doc.value_or("(none)");
  }
}

// What is not a file gives the defaults at once: a pipe is not waited on,
// a link to /dev/zero not read without end.
TEST(PerfProfiles, WhatIsNotAFileGivesTheDefaultsAtOnce) {
  for (test_support::NonFile kind : test_support::kNonFiles) {
    vorel::test_support::TempDir dir("vorel-hardware");
    const std::filesystem::path file = dir.path() / "perf-settings.json";
    // Declared after dir, so it is destroyed first, while the folder object is still alive.
    test_support::NonFileEntry entry(file, kind);
    const std::filesystem::path folder = dir.path();
    auto info = test_support::returns_beside_fifos(
        {file}, [folder] { return perf_info(PerfStore(folder, 8)); });
    ASSERT_TRUE(info) << test_support::nonfile_name(kind) << ": the read waited";
    EXPECT_EQ(info->settings, (PerfSettings{PerfProfile::Balanced, 0}))
        << test_support::nonfile_name(kind);
  }
}

TEST(PerfProfiles, SetChecksThenSavesAtomically) {
  vorel::test_support::TempDir dir("vorel-hardware");
  PerfStore store(dir.path(), 4);
  auto set = [&](const char* text) { return perf_set(store, *json::parse(text)); };

  auto r = set(R"({"profile":"balanced"})");
  ASSERT_TRUE(r);
  const std::string doc = test::read_file((dir.path() / "perf-settings.json").string());
  EXPECT_EQ(doc, R"({"profile":"balanced","customThreads":0})");
  // 40 bytes is exactly the compact text, so no newline or padding follows it.
  EXPECT_EQ(doc.size(), 40u);
  EXPECT_EQ(
      json::to_compact_json(*r),
      R"({"settings":{"profile":"balanced","customThreads":0},"logicalCores":4,"threads":{"safe":2,"balanced":2,"max":4}})");

  // A missing key and a null request both read as "undefined" in the message, while an explicit
  // null profile reads as "null".
  struct Bad {
    const char* value;
    const char* text;
  } bad[] = {{R"({"profile":"turbo"})", "unknown performance profile: turbo"},
             {R"({})", "unknown performance profile: undefined"},
             {R"({"profile":2})", "unknown performance profile: 2"},
             {R"(null)", "unknown performance profile: undefined"},
             {R"({"profile":null})", "unknown performance profile: null"}};
  for (const auto& b : bad) {
    auto e = set(b.value);
    ASSERT_FALSE(e) << b.value;
    EXPECT_EQ(e.error().text(), b.text);
    EXPECT_EQ(test::read_file((dir.path() / "perf-settings.json").string()), doc);
  }

  r = set(R"({"profile":"custom","customThreads":6.9})");
  ASSERT_TRUE(r);
  // 6.9 is cut to the 4 cores of this store before it is saved.
  EXPECT_EQ(r->settings.custom_threads, 4);
  EXPECT_EQ(perf_threads(store), 4u);
  r = set(R"({"profile":"custom","customThreads":-3})");
  ASSERT_TRUE(r);
  // A negative count is stored as 0; the floor of one thread is applied only when the count is
  // worked out, as the next check shows.
  EXPECT_EQ(r->settings.custom_threads, 0);
  EXPECT_EQ(perf_threads(store), 1u);
  // Nothing but the document is left in the folder.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1u);
}

TEST(PerfProfiles, SaveFailureIsReported) {
  vorel::test_support::TempDir dir("vorel-hardware");
  PerfStore store(dir.path() / "missing-folder", 4);
  auto r = save_perf_settings(store, 0, PerfProfile::Max);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("could not save performance settings: ", 0), 0u);
  // The prefix is 37 characters long, so anything longer proves that a cause follows it.
  EXPECT_GT(r.error().text().size(), 37u);
}

TEST(PerfProfiles, EngineThreadCountFollowsTheHost) {
  vorel::test_support::TempDir dir("vorel-hardware");
  write(dir.path() / "perf-settings.json", R"({"profile":"max"})");
  EXPECT_EQ(engine_thread_count(dir.path()), host_logical_cores());
}

}  // namespace
}  // namespace vorel::hardware
