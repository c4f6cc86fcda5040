/*
 * Checks the two ways the host tells whether a profile is in use: taking an flock on
 * tauri-instance.lock in the data folder, and probing a file named lockfile there without writing
 * to it. Each test works in its own temporary folder and compares exact error texts, the held flag
 * and the file's contents. Contention comes from a second take in this process or from an
 * OtherHolder child that keeps the lock until its scope ends. The resulting error then goes
 * through the message functions, whose wording depends on whether the lock was held or could not
 * be taken at all.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdlib>

#include "test_support.hpp"
#include "vorel/host/instance_lock.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"

namespace vorel::host {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Holds an exclusive flock on `path` in a real other process (flock(1)).
class OtherHolder {
 public:
  // Returns only after the child's shell has written to the pipe. flock(1) starts that shell once
  // it has the lock, so a test can try the path right away without racing the child.
  explicit OtherHolder(const std::filesystem::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Own group, so the holder and the shell flock(1) forks die together.
      ::setpgid(0, 0);
      ::close(ready[0]);
      ::dup2(ready[1], 1);
      ::execl("/usr/bin/flock", "flock", "-x", path.c_str(), "sh", "-c", "echo ok; exec sleep 30",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so a child that exits without getting the lock
    // makes this read return 0 and fail the check instead of blocking forever.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  // The sleeping shell inherits the locked descriptor from flock(1), so killing flock alone would
  // leave the lock held. The negative pid signals the whole group, and waitpid then reaps the
  // direct child.
  ~OtherHolder() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// An flock belongs to the open file description and not to the process, so a second take from this
// same process conflicts just as one from another process would.
TEST(InstanceLock, SecondTakerIsRefusedAndHolderPidSurvives) {
  TempDir dir;
  auto first = write_instance_lock(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto lock_path = dir.path() / "tauri-instance.lock";
  EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()));

  auto second = write_instance_lock(dir.path());  // another open file description
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, lock_path.string() + " is open");
  EXPECT_TRUE(second.error().held);
  // Both takers share one pid here, so this shows that the refused take did not empty the file.
  // The 4242 case below shows that it does not write its own pid either.
  EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()));

  // flock(1) sees the lock as well.
  EXPECT_NE(std::system(("flock -n '" + lock_path.string() + "' true").c_str()), 0);
  (*first)->release();
  (*first)->release();  // a second release does nothing
  // With -n, flock(1) fails at once on a held lock. Exit status 0 therefore means it got the lock
  // and ran true.
  EXPECT_EQ(std::system(("flock -n '" + lock_path.string() + "' true").c_str()), 0);
}

TEST(InstanceLock, HeldByAnotherProcess) {
  TempDir dir;
  auto lock_path = dir.path() / "tauri-instance.lock";
  // A pid text that is not ours, so a refused take that overwrote it would show.
  write_file(lock_path, "4242");
  OtherHolder holder(lock_path);
  auto lock = write_instance_lock(dir.path());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text, lock_path.string() + " is open");
  EXPECT_TRUE(lock.error().held);
  EXPECT_EQ(read_file(lock_path), "4242");
  // A held error gives the "already running" wording, with the error's own text inside the
  // brackets.
  EXPECT_EQ(instance_lock_failure_message(kShellConfig, dir.path(), lock.error()),
            "Vorel is already running on this profile (" + dir.path().string() + "; " +
                lock_path.string() + " is open). Close it, then start again.");
}

TEST(InstanceLock, LeftoverFileGetsTheNewPidWithoutTrailingDigits) {
  TempDir dir;
  // Longer than a pid on purpose. Writing pid 1234 over these 14 digits without truncating would
  // leave 12349999999999.
  write_file(dir.path() / "tauri-instance.lock", "99999999999999");
  auto lock = write_instance_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(read_file(dir.path() / "tauri-instance.lock"), std::to_string(::getpid()));
}

TEST(InstanceLock, MissingFolderIsAnErrorWithThePath) {
  TempDir dir;
  // Taking the lock does not create the data folder. The failure carries the system's reason, and
  // held stays false because nobody has the lock.
  auto lock = write_instance_lock(dir.path() / "missing");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text, (dir.path() / "missing" / "tauri-instance.lock").string() +
                                   ": No such file or directory");
  EXPECT_FALSE(lock.error().held);
}

// A lock that is no regular file is refused at once, never waited on (a
// pipe) nor followed (a link), and the start says the profile could not be
// locked, not that Vorel runs.
TEST(InstanceLock, LockThatIsNoFileIsRefusedAtOnce) {
  for (const test_support::NonFile kind : test_support::kNonFiles) {
    SCOPED_TRACE(test_support::nonfile_name(kind));
    TempDir dir;
    const auto lock_path = dir.path() / "tauri-instance.lock";
    test_support::NonFileEntry entry(lock_path, kind);
    // There are two layers to check: the outer result is empty if the call did not come back, and
    // the inner one is the take's own answer.
    auto taken = test_support::returns_beside_fifos(
        {lock_path}, [data = dir.path()] { return write_instance_lock(data); });
    ASSERT_TRUE(taken) << "the lock waited";
    ASSERT_FALSE(*taken);
    EXPECT_FALSE(taken->error().held);
    const std::string text =
        lock_path.string() + " is " + test_support::nonfile_seen_as(kind) + ", not a regular file";
    EXPECT_EQ(taken->error().text, text);
    EXPECT_EQ(instance_lock_failure_message(kShellConfig, dir.path(), taken->error()),
              "Vorel could not lock this profile (" + dir.path().string() + "; " + text + ").");
  }
}

// An absent file gives no probe result at all, while a present one is Free or Held. Only Held
// produces a conflict message.
TEST(ProfileLockfileProbe, AbsentFreeHeld) {
  TempDir dir;
  EXPECT_FALSE(probe_profile_lockfile(dir.path()).has_value());
  ProfileDirs profile{dir.path(), std::nullopt, "--profile-dir"};
  EXPECT_FALSE(profile_lock_conflict_message(kShellConfig, profile).has_value());

  auto lockfile = dir.path() / "lockfile";
  write_file(lockfile, "");
  auto free_probe = probe_profile_lockfile(dir.path());
  ASSERT_TRUE(free_probe.has_value());
  EXPECT_EQ(free_probe->state, LockfileState::Free);
  EXPECT_EQ(free_probe->text, "lockfile is not held");
  EXPECT_FALSE(profile_lock_conflict_message(kShellConfig, profile).has_value());

  {
    // The inner scope ends this holder before the last check reads the file.
    OtherHolder holder(lockfile);
    auto held = probe_profile_lockfile(dir.path());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->state, LockfileState::Held);
    EXPECT_EQ(held->text, "lockfile is open");
    EXPECT_EQ(profile_lock_conflict_message(kShellConfig, profile),
              "Vorel is already running on this profile (" + dir.path().string() +
                  "; lockfile is open). Close it, then start again.");
  }
  EXPECT_EQ(testing::read_file(lockfile), "");  // never written
}

TEST(ProfileLockfileProbe, UnreadableFileIsFree) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  auto lockfile = dir.path() / "lockfile";
  write_file(lockfile, "");
  ::chmod(lockfile.c_str(), 0);
  // Mode 0 makes the open fail. The probe reports that as Free with the reason in its text,
  // neither as Held nor as absent.
  auto probe = probe_profile_lockfile(dir.path());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->state, LockfileState::Free);
  EXPECT_EQ(probe->text, "lockfile unreadable (Permission denied)");
}

}  // namespace
}  // namespace vorel::host
