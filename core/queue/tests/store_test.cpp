/*
 * Checks how the queue loads, repairs and saves its document. The helpers build raw JSON text, a
 * test writes it to the queue's file, and build() and start() then load it through the real code.
 * The outcome is read from the start's snapshot, from the file as saved again and from the number
 * of files set aside. Calling build() again within a test gives a new queue over the same file, as
 * a restart would.
 */
#include <sys/stat.h>

#include "queue_fixture.hpp"

namespace queue_test {
namespace {

using Store = QueueFixture;

// Joins raw text without escaping. The extra part goes in after updatedAt, so it must bring its
// own leading comma, as in ,"jobId":"j".
std::string entry(const std::string& id, const std::string& status, const std::string& extra = "",
                  const std::string& preset = "turbo") {
  return R"({"id":")" + id + R"(","request":{"prompt":"p","durationSec":30,"preset":")" + preset +
         R"("},"status":")" + status + R"(","createdAt":1,"updatedAt":1)" + extra + "}";
}
// root_extra lands between paused and entries and also needs its own leading comma.
std::string doc(const std::string& entries, const std::string& root_extra = "") {
  return R"({"version":2,"paused":false)" + root_extra + R"(,"entries":[)" + entries + "]}";
}
// Gives both finished halves of one comparison. Group 0 becomes the entries g0a and g0b with the
// groupId g0, and only the B half carries comparisonVariant.
std::string pair_entries(int group, bool revealed = false) {
  std::string g = "g" + std::to_string(group);
  std::string r = revealed ? "true" : "false";
  return entry(
             g + "a", "done",
             R"(,"comparison":{"groupId":")" + g + R"(","blindLabel":"A","revealed":)" + r + "}") +
         "," + R"({"id":")" + g +
         R"(b","request":{"prompt":"p","durationSec":30,"preset":"v","comparisonVariant":true},)" +
         R"("status":"done","createdAt":1,"updatedAt":1,"comparison":{"groupId":")" + g +
         R"(","blindLabel":"B","revealed":)" + r + "}}";
}

// A start without a file creates none; the first change does. The exact text pins the key order
// and the indent of one space.
TEST_F(Store, MissingFileStartsEmptyAndFirstSaveWritesTheLayout) {
  build();
  auto s = start();
  EXPECT_FALSE(s.paused);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  ok(run(service_->pause()));
  EXPECT_EQ(read_file(),
            "{\n \"version\": 2,\n \"paused\": true,\n \"entries\": [],\n \"pauseReason\": \"Queue "
            "paused.\"\n}");
}

TEST_F(Store, UnusableFilesAreSetAsideWithoutReplacingEarlierOnes) {
  std::string pendings;
  // 33 waiting takes are one more than the pending cap of 32.
  for (int i = 0; i < 33; ++i)
    pendings += (i ? "," : "") + entry("p" + std::to_string(i), "pending");
  std::string pairs;
  // These takes are all done, so the pending cap cannot be what refuses this document.
  for (int i = 0; i < 17; ++i) pairs += (i ? "," : "") + pair_entries(i);
  // Each text fails for its own reason: broken JSON, a root that is not an object, an unknown
  // version, a null pauseReason, too many takes or pairs, a time written as 1.0, a repeated id,
  // and one byte more than 8 MiB.
  const std::string bad[] = {
      "not json",
      "[]",
      "null",
      R"({"version":3,"paused":false,"entries":[]})",
      R"({"version":2,"paused":false,"pauseReason":null,"entries":[]})",
      doc(pendings),
      doc(pairs),
      doc(entry("a", "done", "")
              .replace(entry("a", "done", "").find("\"createdAt\":1"), 13, "\"createdAt\":1.0")),
      doc(entry("a", "done") + "," + entry("a", "pending")),
      std::string(8 * 1024 * 1024 + 1, ' '),
  };
  // Counts up and is never reset: every round must add one file, which fails if a later one
  // overwrites an earlier one.
  std::size_t expected = 0;
  for (const std::string& text : bad) {
    write_file(text);
    build();
    auto s = start();
    ++expected;
    EXPECT_TRUE(s.paused) << text.substr(0, 80);
    EXPECT_EQ(s.pause_reason, "Queue data was corrupt; recovery is paused.");
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(corrupt_files(), expected) << text.substr(0, 80);
    // The recovered, empty document was saved in the file's place.
    EXPECT_EQ(file_json().find("pauseReason")->as_string(),
              "Queue data was corrupt; recovery is paused.");
  }
}

TEST_F(Store, ADocumentOfExactlyTheCapIsRead) {
  std::string text = doc(entry("a", "done"));
  // Trailing spaces are valid JSON whitespace, so the text grows to exactly 8388608 bytes without
  // changing its meaning. Together with the file one byte longer in the test above, this pins both
  // sides of the limit.
  text += std::string(8 * 1024 * 1024 - text.size(), ' ');
  write_file(text);
  build();
  auto s = start();
  EXPECT_FALSE(s.paused);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(corrupt_files(), 0u);
}

// A folder in the file's place makes the read itself fail. That says nothing about the content, so
// the start returns an error instead of setting anything aside or saving an empty document over
// it.
TEST_F(Store, AReadErrorFailsTheStartAndLeavesTheFileAlone) {
  std::filesystem::create_directory(file());
  build();
  auto s = run(core_->start());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "queue document could not be read: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(corrupt_files(), 0u);
  // Once the folder is gone the same queue starts.
  std::filesystem::remove(file());
  // There is no build() in between: a failed start must leave the same core able to start.
  auto again = run(core_->start());
  EXPECT_TRUE(again.has_value());
}

// Only a waiting take needs a profile that is installed. Entry a is interrupted, while c names the
// same retired profile but is done and stays as it was. One refused take is enough to pause the
// queue.
TEST_F(Store, TakesTheInstalledEngineRefusesAreInterruptedNotSetAside) {
  write_file(doc(entry("a", "pending", "", "retired") + "," + entry("b", "pending") + "," +
                 entry("c", "done", "", "retired")));
  build();
  auto s = start();
  EXPECT_EQ(corrupt_files(), 0u);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].status, QueueEntryStatus::Interrupted);
  EXPECT_EQ(s.entries[0].error->code, "request_refused");
  EXPECT_EQ(s.entries[0].error->message, "the profile retired is not installed");
  EXPECT_EQ(s.entries[1].status, QueueEntryStatus::Pending);
  EXPECT_EQ(s.entries[2].status, QueueEntryStatus::Done);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pause_reason, "Interrupted work was recovered; review it before resuming.");
  EXPECT_EQ(file_json().find("entries")->as_array()[0].find("status")->as_string(), "interrupted");
}

// The retired profile gives legacy_queue_recipe here, where a version 2 document gives
// request_refused. The unknown keys, keep on the root and mine on the entry, must survive the
// conversion.
TEST_F(Store, FormatOneConvertsAndKeepsUnknownKeys) {
  write_file(R"({"version":1,"paused":false,"keep":1,"entries":[)" +
             entry("a", "pending", R"(,"mine":"x")", "retired") + "," + entry("b", "pending") +
             "]}");
  build();
  auto s = start();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].status, QueueEntryStatus::Interrupted);
  EXPECT_EQ(s.entries[0].error->code, "legacy_queue_recipe");
  EXPECT_EQ(s.pause_reason, "Earlier queued takes need review after the profile upgrade.");
  auto v = file_json();
  EXPECT_EQ(v.find("version")->as_u64(), 2u);
  EXPECT_EQ(v.find("keep")->as_u64(), 1u);
  EXPECT_EQ(v.find("entries")->as_array()[0].find("mine")->as_string(), "x");
}

TEST_F(Store, RecoveryInterruptsRunningTakesAndLiftsTheOldNotice) {
  write_file(doc(entry("r", "running", R"(,"jobId":"j")") + "," + entry("p1", "pending") + "," +
                 entry("p2", "pending")));
  build();
  auto s = start();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pause_reason, "Interrupted work was recovered; review it before resuming.");
  EXPECT_EQ(s.entries[0].status, QueueEntryStatus::Interrupted);
  EXPECT_EQ(s.entries[0].error->code, "interrupted");
  EXPECT_EQ(s.entries[0].error->message, "Vorel closed before this take finished");
  // The job id outlives the interruption, so the entry still tells which engine job it belonged
  // to.
  EXPECT_EQ(s.entries[0].job_id, "j");
  EXPECT_FALSE(s.active_id.has_value());
  EXPECT_EQ(s.pending_count, 2u);

  // The second document is paused by an old notice but holds only a finished take, so nothing is
  // left to review and the pause is lifted. The offset found in doc("") also fits the longer text,
  // because both begin with the same 13 characters before "paused".
  write_file(doc(entry("d", "done"), R"(,"pauseReason":"Vorel closed with unfinished work.")")
                 .replace(doc("").find("\"paused\":false"), 14, "\"paused\":true"));
  build();
  auto lifted = start();
  EXPECT_FALSE(lifted.paused);
  EXPECT_FALSE(lifted.pause_reason.has_value());
}

// The stored document is paused, so b stays pending and can be edited. The edit forces a save,
// which shows what happens to the parts nobody touched.
TEST_F(Store, SavesKeepUnknownKeysAndStoredForms) {
  write_file(
      R"({"zeta":[1],"version":2,"paused":true,"entries":[)"
      R"({"id":"a","x":{"k":1},"request":{"prompt":"p","durationSec":30,"preset":"t"},)"
      R"("status":"done","createdAt":1,"updatedAt":1,)"
      R"("job":{"progress":1,"status":"done","result":{"format":"wav","trackId":"t"}},)"
      R"("target":{"version":"1","pluginId":"e","protocol":2,"own":true}},)"
      R"({"id":"b","request":{"prompt":"p","durationSec":30,"preset":"t"},)"
      R"("status":"pending","createdAt":1,"updatedAt":1,"target":{"pluginId":"e","version":"1","protocol":2,"own":1}}]})");
  build();
  start();
  // b is edited: its target changes to the selected engine's.
  ok(run(service_->edit("b", request("new"))));
  auto v = file_json();
  const auto& root = v.as_object();
  EXPECT_EQ(root.members()[0].key, "zeta");
  const auto& a = v.find("entries")->as_array()[0].as_object();
  EXPECT_EQ(a.members()[1].key, "x");
  // The unchanged job and target keep their stored key order and keys.
  EXPECT_EQ(json::to_compact_string(*a.find("job")),
            R"({"progress":1,"status":"done","result":{"format":"wav","trackId":"t"}})");
  EXPECT_EQ(json::to_compact_string(*a.find("target")),
            R"({"version":"1","pluginId":"e","protocol":2,"own":true})");
  // The edited entry gets a whole new target, so its stored "own" key is gone, while the one on a
  // is kept.
  const auto& b = v.find("entries")->as_array()[1];
  EXPECT_EQ(json::to_compact_string(*b.find("target")),
            R"({"pluginId":"test-engine","version":"1.0.0","protocol":2})");
  // The layout is JSON.stringify(value, null, 1).
  EXPECT_EQ(json::json_to_indented_string(v, 1), read_file());
}

// A change whose save fails must be taken back in memory too, or the snapshot would show something
// the file does not hold. The pause at the start puts a file in place and gives the failed resume
// a state to fall back to.
TEST_F(Store, AFailedSaveLeavesTheFileAndIsUndone) {
  build();
  start();
  ok(run(service_->pause()));
  std::string before = read_file();
  // The data folder's place is taken by a plain file: every save fails.
  auto moved = dir_.path().string() + ".away";
  std::filesystem::rename(dir_.path(), moved);
  std::ofstream(dir_.path().string()) << "x";
  auto r = run(service_->enqueue(request()));
  EXPECT_NE(err(r).find("Not a directory"), std::string::npos) << err(r);
  EXPECT_TRUE(core_->snapshot().entries.empty());
  auto resumed = run(service_->resume());
  EXPECT_FALSE(resumed.has_value());
  EXPECT_TRUE(core_->snapshot().paused);
  // The plain file has to go first, since a folder cannot be renamed onto it.
  std::filesystem::remove(dir_.path());
  std::filesystem::rename(moved, dir_.path());
  EXPECT_EQ(read_file(), before);
  // The earlier failures must not stick: with the folder back, the same queue saves again and
  // holds just this one take.
  auto s = ok(run(service_->enqueue(request())));
  EXPECT_EQ(s.entries.size(), 1u);
}

}  // namespace
}  // namespace queue_test
