#include "vorel/runtime/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/runtime/block_on.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::runtime {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool group_alive(pid_t pgid) {
  // A zombie leader still answers kill(0); look for a live member in /proc.
  auto out = run_child({"/bin/ps", {"-e", "-o", "pgid=,stat="}, true, false}, {});
  std::istringstream lines(out.out.bytes);
  pid_t g;
  std::string stat;
  while (lines >> g >> stat)
    if (g == pgid && stat[0] != 'Z') return true;
  return false;
}

TEST(SpawnChild, WorkingFolderEnvironmentAndExitCode) {
  test_support::TempDir dir("vorel-process");
  ::setenv("VOREL_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("VOREL_PROCESS_TEST_OVER", "old", 1);
  auto child =
      spawn_child({"/bin/sh",
                   {"-c",
                    "pwd; echo $VOREL_PROCESS_TEST_KEEP $VOREL_PROCESS_TEST_OVER; "
                    "echo oops >&2; exit 7"},
                   dir.path(),
                   {{"VOREL_PROCESS_TEST_OVER", "a"}, {"VOREL_PROCESS_TEST_OVER", "new"}}});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(read_all(child->release_stdout()),
            std::filesystem::canonical(dir.path()).string() + "\nkept new\n");
  EXPECT_EQ(read_all(child->release_stderr()), "oops\n");
  auto st = child->wait();
  EXPECT_EQ(st.code, 7);
  EXPECT_FALSE(st.signal);
  EXPECT_TRUE(ProcessGroups::instance().snapshot().empty());
}

// The output cap holds at its edges: one byte more is cut and marked, and
// the largest cap (which has no byte past it) keeps the whole stream.
TEST(RunChild, OutputCapAtItsEdges) {
  const ChildSpec spec{"/bin/sh", {"-c", "printf 0123456789"}, true, false};
  struct Case {
    std::size_t cap;
    const char* kept;
    bool truncated;
  } const cases[] = {
      {10, "0123456789", false},
      {9, "012345678", true},
      {std::numeric_limits<std::size_t>::max(), "0123456789", false},
  };
  for (const Case& c : cases) {
    auto r = run_child(spec, {std::chrono::milliseconds(30000), c.cap});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.out.bytes, c.kept) << c.cap;
    EXPECT_EQ(r.out.truncated, c.truncated) << c.cap;
  }
}

TEST(SpawnChild, FailuresCarryTheSystemError) {
  ProcessSpec spec;
  spec.program = "/nonexistent/tool";
  auto missing = spawn_child(spec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  spec.program = "/bin/true";
  spec.working_dir = "/nonexistent/folder";
  auto bad_dir = spawn_child(spec);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().error_number, ENOENT);
}

TEST(AsyncWaitExit, SignalNamesAndLeftoverGroupMembers) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // The leader crashes while a member of its group sleeps on.
  auto child =
      block_on(rt, async_spawn_child({"/bin/sh",
                                      {"-c", "sleep 300 >/dev/null & echo $!; kill -SEGV $$"},
                                      std::nullopt,
                                      {},
                                      true,
                                      false}));
  ASSERT_TRUE(child.has_value() && child->has_value());
  Child c = std::move(**child);
  pid_t pgid = c.pid();
  std::string sleeper = read_all(c.release_stdout());
  auto st = block_on(rt, async_wait_exit(c));
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->signal);
  EXPECT_EQ(signal_name(*st->signal), "SIGSEGV");
  EXPECT_FALSE(st->code);
  EXPECT_FALSE(sleeper.empty());
  EXPECT_FALSE(group_alive(pgid));
}

// Spawns still queued on the spawner thread when their runtime goes: the
// runtime waits for them, so none posts its result to a context that is
// gone, and the children their dropped results held are ended with them.
TEST(AsyncSpawnChild, RuntimeDestroyedWithSpawnsOnTheirWay) {
  std::atomic<int> handed = 0;
  {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    for (int i = 0; i < 40; ++i) {
      boost::asio::co_spawn(
          rt.executor(),
          [&handed]() -> boost::asio::awaitable<void> {
            ++handed;
            ProcessSpec spec;
            spec.program = "/bin/sleep";
            spec.args = {"300"};
            spec.pipe_stdout = spec.pipe_stderr = false;
            auto child = co_await async_spawn_child(std::move(spec));
            (void)child;
          },
          boost::asio::detached);
    }
    // Forty forks take the spawner a while: most are still queued here.
    while (handed.load() < 40) std::this_thread::yield();
  }
  // The spawner runs its jobs in order: once this spawn is through, so is
  // every one handed before it.
  {
    ProcessSpec last;
    last.program = "/bin/true";
    last.pipe_stdout = last.pipe_stderr = false;
    auto child = spawn_child(last);
    ASSERT_TRUE(child.has_value());
    child->wait();
  }
  EXPECT_TRUE(ProcessGroups::instance().snapshot().empty());
}

TEST(SpawnChild, DroppedChildTakesItsGroupWithIt) {
  pid_t pgid;
  {
    auto child =
        spawn_child({"/bin/sh", {"-c", "sleep 300 & sleep 300"}, std::nullopt, {}, false, false});
    ASSERT_TRUE(child.has_value());
    pgid = child->pid();
    EXPECT_TRUE(child->signal_group(0));
  }
  EXPECT_FALSE(group_alive(pgid));
}

// The reaper ends every listed group when its parent dies by SIGKILL. The
// parent is this test program run again as a helper: it spawns a group with a
// grandchild, prints the group id and waits to be killed.
TEST(OrphanReaper, HelperProcess) {
  const char* mode = std::getenv("VOREL_REAPER_HELPER");
  if (!mode) GTEST_SKIP() << "runs only as the helper of KillsGroupsOfAParentKilledOutright";
  auto child =
      spawn_child({"/bin/sh", {"-c", "sleep 300 & sleep 300"}, std::nullopt, {}, false, false});
  std::printf("PGID=%d\n", child ? child->pid() : 0);
  std::fflush(stdout);
  for (;;) ::pause();
}

// A lock the program holds (its profile lock) is free again the moment the
// program lets go of it: the reaper, forked while the lock was held, has
// already closed its copy by the time starting it returns.
TEST(OrphanReaper, HoldsNoneOfTheProgramsFiles) {
  test_support::TempDir dir("vorel-reaper");
  const std::string path = (dir.path() / "lock").string();
  int held = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  start_orphan_reaper();
  ::close(held);
  int again = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(again);
}

TEST(OrphanReaper, KillsGroupsOfAParentKilledOutright) {
  auto helper = spawn_child({"/proc/self/exe",
                             {"--gtest_filter=OrphanReaper.HelperProcess"},
                             std::nullopt,
                             {{"VOREL_REAPER_HELPER", "1"}},
                             true,
                             false});
  ASSERT_TRUE(helper.has_value());
  int out = helper->release_stdout();
  // gtest prints its own lines first.
  std::string line;
  for (char ch; line.rfind("PGID=", 0) != 0 || line.back() != '\n';) {
    if (!line.empty() && line.back() == '\n') line.clear();
    if (::read(out, &ch, 1) != 1) break;
    line += ch;
  }
  ::close(out);
  ASSERT_EQ(line.rfind("PGID=", 0), 0u) << line;
  pid_t pgid = std::stoi(line.substr(5));
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(group_alive(pgid));
  ::kill(helper->pid(), SIGKILL);
  helper->wait();
  // The reaper acts on end-of-file; wait for the event, not for a duration.
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !group_alive(pgid);
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vorel::runtime
