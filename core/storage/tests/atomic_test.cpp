/*
 * Checks whole-file saves that go through a temporary file beside the target, from the choice of
 * its name to the final rename and the later sweep of leftovers. The name tests fix which names a
 * save makes and which of them a sweep may delete; the write tests run real saves in a fresh
 * TempDir and look at content, mode and what else lies in the folder. One test lowers a
 * process-wide limit and another changes the umask, and both put the old value back.
 */
#include "vorel/storage/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <set>

#include "test_util.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/atomic_async.hpp"

namespace vorel::storage {
namespace {

using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(AtomicTmpPath, PlainAndUniqueNames) {
  std::filesystem::path target = "/data/library.json";
  EXPECT_EQ(atomic_tmp_path(target, false), "/data/library.json.tmp");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string name = atomic_tmp_path(target, true).string();
    // The 41 extra characters are a dot, the 36 of the UUID and the four of ".tmp".
    ASSERT_EQ(name.size(), target.string().size() + 41);
    ASSERT_TRUE(name.starts_with("/data/library.json."));
    ASSERT_TRUE(name.ends_with(".tmp"));
    std::string uuid = name.substr(target.string().size() + 1, 36);
    EXPECT_EQ(uuid[14], '4') << uuid;  // version 4
    EXPECT_NE(uuid.find_first_of("89ab", 19), std::string::npos);
    EXPECT_TRUE(seen.insert(name).second) << "temporary name used twice: " << name;
  }
}

// The refused names each miss one part of the pattern, which is a stem, a dot, a lower-case
// version 4 UUID and ".tmp": no UUID, an empty stem, no stem at all, upper-case digits, version 1,
// a variant digit of c, underscores for dashes, text after ".tmp", and a dash where the dot
// belongs.
TEST(AtomicTmpPath, OnlyUniqueSaveNamesCountAsStale) {
  const std::string made = atomic_tmp_path("doc.json", true).string();
  EXPECT_TRUE(is_unique_atomic_tmp_name(made));
  EXPECT_TRUE(is_unique_atomic_tmp_name("diag-level.0f1e2d3c-4b5a-4968-b7a6-a5b4c3d2e1f0.tmp"));
  for (std::string_view name :
       {"doc.json.tmp", ".0f1e2d3c-4b5a-4968-b7a6-a5b4c3d2e1f0.tmp",
        "0f1e2d3c-4b5a-4968-b7a6-a5b4c3d2e1f0.tmp", "d.0F1E2D3C-4B5A-4968-B7A6-A5B4C3D2E1F0.tmp",
        "d.0f1e2d3c-4b5a-1968-b7a6-a5b4c3d2e1f0.tmp", "d.0f1e2d3c-4b5a-4968-c7a6-a5b4c3d2e1f0.tmp",
        "d.0f1e2d3c_4b5a_4968_b7a6_a5b4c3d2e1f0.tmp", "d.0f1e2d3c-4b5a-4968-b7a6-a5b4c3d2e1f0.tmp.bak",
        "d-0f1e2d3c-4b5a-4968-b7a6-a5b4c3d2e1f0.tmp"})
    EXPECT_FALSE(is_unique_atomic_tmp_name(name)) << name;
}

// A matching name is not enough to be swept: the folder, the link and the file inside the folder
// all carry valid unique names and still stay, because the sweep takes only regular files directly
// in the given folder.
TEST(AtomicTmpPath, SweepRemovesOnlyTheSavesOwnFiles) {
  TempDir dir;
  const auto left = atomic_tmp_path(dir / "doc.json", true);
  write_file(left, "half");
  write_file(dir / "notes.tmp", "user");
  const auto folder = atomic_tmp_path(dir / "dir", true);
  std::filesystem::create_directory(folder);
  const auto link = atomic_tmp_path(dir / "link", true);
  std::filesystem::create_symlink(dir / "notes.tmp", link);
  const auto below = atomic_tmp_path(folder / "inner.json", true);
  write_file(below, "x");
  // The fixed temporary names of the documents saved here go too; a folder
  // with such a name, and near names, stay.
  write_file(dir / "library.json.tmp", "half");
  write_file(dir / "library.json.tmp.bak", "user");
  write_file(dir / "other.json.tmp", "user");
  std::filesystem::create_directory(dir / "stem-jobs.json.tmp");
  // These are the documents' own names, without ".tmp". other.json is not among them, so
  // other.json.tmp stays.
  constexpr std::string_view kFixed[] = {"library.json", "stem-jobs.json"};
  auto swept = sweep_stale_atomic_tmp_files(dir.path(), kFixed);
  EXPECT_EQ(std::set<std::filesystem::path>(swept.removed.begin(), swept.removed.end()),
            (std::set<std::filesystem::path>{left, dir / "library.json.tmp"}));
  EXPECT_TRUE(swept.failed.empty());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(dir / "library.json.tmp"));
  for (const char* kept : {"library.json.tmp.bak", "other.json.tmp", "stem-jobs.json.tmp"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(below));
  // A folder that does not exist counts as nothing to sweep.
  EXPECT_TRUE(sweep_stale_atomic_tmp_files(dir / "missing").removed.empty());
}

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "doc.json";
  write_file(target, "{\"old\":true}");
  for (bool unique : {false, true}) {
    for (bool sync : {false, true}) {
      // The body differs in all four rounds, from {"new":2 } to {"new":1}, so a save that left the
      // previous content in place would fail the comparison.
      std::string body = std::string("{\"new\":") + (unique ? "1" : "2") + (sync ? "}" : " }");
      ASSERT_TRUE(write_file_atomic_blocking(target, body, {.unique = unique, .sync = sync}));
      EXPECT_EQ(read_file(target), body);
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, EmptyBytesGiveEmptyFile) {
  TempDir dir;
  auto target = dir / "empty.json";
  ASSERT_TRUE(write_file_atomic_blocking(target, "", {}));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(AtomicWrite, LeftoverTemporaryFileIsTruncatedAndReused) {
  TempDir dir;
  auto target = dir / "doc.json";
  // Without truncation the five new bytes would be followed by 9995 old ones.
  write_file(dir / "doc.json.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(write_file_atomic_blocking(target, "short", {}));
  EXPECT_EQ(read_file(target), "short");
  EXPECT_FALSE(std::filesystem::exists(dir / "doc.json.tmp"));
}

// Opening an existing file leaves its mode as it was, so the 0666 leftover can end as 0600 only if
// the save sets the mode itself; with the umask at 0, nothing is masked off for it either.
TEST(AtomicWrite, ModeIsAppliedEvenOverUmaskAndLeftovers) {
  TempDir dir;
  auto target = dir / "pairs.json";
  write_file(dir / "pairs.json.tmp", "leftover");
  ::chmod((dir / "pairs.json.tmp").c_str(), 0666);
  mode_t old = ::umask(0);
  // The result is checked only after the umask is back: a failed ASSERT returns at once and would
  // leave umask 0 to the tests that follow.
  auto r = write_file_atomic_blocking(target, "{}", {.mode = 0600});
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(file_mode(target), 0600u);

  ASSERT_TRUE(write_file_atomic_blocking(target, "{}", {.mode = 0640, .unique = true}));
  EXPECT_EQ(file_mode(target), 0640u);
}

TEST(AtomicWrite, MissingFolderFailsAtOpenAndCreatesNothing) {
  TempDir dir;
  // A save does not create parent folders; the system's own error and its text come back to the
  // caller.
  auto target = dir / "missing" / "doc.json";
  auto r = write_file_atomic_blocking(target, "{}", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().text(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The process's file-size limit lowered for one scope: a write past it fails
// with EFBIG, as one on a full disk fails with ENOSPC, without filling a disk.
class FileSizeLimit {
 public:
  // SIGXFSZ ends the process by default, so it is ignored before the limit drops; an oversized
  // write then returns EFBIG instead. Just the soft limit changes, because an unprivileged process
  // could not raise a lowered hard limit again.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit goes back first, so no write can meet the lowered limit with the old signal handler
  // in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// A save that fails after creating its temporary file removes it: a partial
// file on a nearly full disk would keep the space that was left.
TEST(AtomicWrite, FailedSavesReportTheirErrorAndLeaveNoTemporaryFile) {
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "fixed");
    TempDir dir;
    // A non-empty folder in the target's place makes the rename fail.
    auto target = dir / "doc.json";
    std::filesystem::create_directories(target / "inside");
    auto renamed = write_file_atomic_blocking(target, "complete", {.unique = unique});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().code, std::errc::is_a_directory);
    EXPECT_TRUE(std::filesystem::is_directory(target));

    auto small = dir / "small.json";
    {
      // The limit holds for the whole process, so it lives just for this save of 20 bytes against
      // 4.
      FileSizeLimit limit(4);
      auto written = write_file_atomic_blocking(small, "more than four bytes", {.unique = unique});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, std::errc::file_too_large);
    }
    EXPECT_FALSE(std::filesystem::exists(small));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    // Only the folder that blocked the rename remains, so neither failure left a temporary file
    // behind.
    EXPECT_EQ(names, std::vector<std::string>{"doc.json"});
  }
}

TEST(AtomicWrite, AwaitableFormWritesOnTheBlockingPool) {
  TempDir dir;
  runtime::Runtime rt;
  auto target = dir / "queue.json";
  // Two layers of result come back, the outer from block_on and the inner from the save. The
  // missing folder below shows that a failed save still has a good outer result.
  auto r = runtime::block_on(
      rt, write_file_atomic(rt, target, "[1,2,3]", {.mode = 0600, .unique = true}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(read_file(target), "[1,2,3]");
  EXPECT_EQ(file_mode(target), 0600u);

  auto failed = runtime::block_on(rt, write_file_atomic(rt, dir / "no" / "x.json", "{}", {}));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().is_not_found());
}

}  // namespace
}  // namespace vorel::storage
