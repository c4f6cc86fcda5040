#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "vorel/host/child_process.hpp"
#include "vorel/host/concurrent.hpp"

namespace vorel::host {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Members of a process group that are not zombies (an orphaned zombie may
// wait a long time for a reaper that does not collect it).
int live_group_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid, group;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') ++n;
  }
  return n;
}

ChildSpec sh(const std::string& script) {
  return {"/bin/sh", {"-c", script}, true, false};
}

TEST(ProofRun, CaptureLimits) {
  struct Case {
    std::size_t bytes;
    bool truncated;
  };
  for (auto c : {Case{65536, false}, Case{65537, true}, Case{0, false}}) {
    auto script = "head -c " + std::to_string(c.bytes) + " /dev/zero; echo err >&2; exit 3";
    auto result = proof_run(sh(script), 10s);
    ASSERT_TRUE(std::holds_alternative<ProofRunOutcome>(result));
    auto& o = std::get<ProofRunOutcome>(result);
    EXPECT_EQ(o.out.truncated, c.truncated) << c.bytes;
    EXPECT_EQ(o.out.bytes.size(), std::min<std::size_t>(c.bytes, 65536));
    if (c.truncated) {
      EXPECT_FALSE(o.exit_code.has_value());  // killed before it was reaped
    } else {
      EXPECT_EQ(o.exit_code, 3);
      EXPECT_EQ(o.err.bytes, "err\n");
    }
  }
}

TEST(ProofRun, ChildThatNeverEndsTimesOut) {
  auto start = std::chrono::steady_clock::now();
  auto result = proof_run(sh("sleep 30"), 300ms);
  EXPECT_TRUE(std::holds_alternative<ProofRunTimedOut>(result));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunChild, ChildGetsItsOwnGroupCleanSignalsAndNoExtraDescriptors) {
  // Blocked and ignored signals of the parent must not leak into the child.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto o = run_child(sh("ps -o pgid= -p $$; grep SigBlk /proc/self/status; ls /proc/self/fd"),
                     {5s, 1 << 20});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(o.started);
  EXPECT_EQ(o.exit_code, 0);
  std::istringstream lines(o.out.bytes);
  std::string pgid, sigblk;
  lines >> pgid;
  EXPECT_NE(std::stoi(pgid), ::getpgrp());
  std::getline(lines >> std::ws, sigblk);
  EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000");
  std::string fds, fd;
  while (lines >> fd) fds += fd + " ";
  // 0-2 and the descriptor ls opens for the listing.
  EXPECT_EQ(fds, "0 1 2 3 ");
  EXPECT_TRUE(ProcessGroups::instance().snapshot().empty());
}

TEST(RunChild, ProgramThatCannotStart) {
  auto o = run_child({"/nonexistent/tool", {}, true, false}, {5s, 1024});
  EXPECT_FALSE(o.started);
  EXPECT_NE(o.start_error.find("No such file or directory"), std::string::npos);
}

TEST(ProcessGroups, TermThenKill) {
  // One child obeys SIGTERM, one ignores it and must be killed.
  // Each script says "ready" once its disposition is in place: a fixed pause
  // is not enough on a loaded machine, where the shell may not have set its
  // trap before the SIGTERM lands.
  auto start_group = [](const char* script) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::close(ready[1]);
      ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(ready[1]);
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(ready[0]);
    ProcessGroups::instance().add(pid);
    return pid;
  };
  pid_t polite = start_group("echo ready; exec sleep 30 >/dev/null");
  pid_t stubborn = start_group("trap '' TERM; echo ready; exec >/dev/null; sleep 30 & wait; wait");
  // Reap in the background as the supervisor would, then drop from the list.
  std::vector<std::thread> reapers;
  for (pid_t p : {polite, stubborn})
    reapers.emplace_back([p] {
      ::waitpid(p, nullptr, 0);
      ProcessGroups::instance().remove(p);
    });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ProcessGroups::instance().terminate_all(300ms), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (auto& t : reapers) t.join();
  // Nothing left of either group once the killed grandchild is collected.
  auto gone = [](pid_t g) {
    for (int i = 0; i < 200; ++i) {
      if (live_group_members(g) == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  EXPECT_TRUE(gone(stubborn));
  EXPECT_TRUE(gone(polite));
}

TEST(AdapterSourceCheck, Limits) {
  TempDir dir;
  auto file = dir.path() / "a.safetensors";
  write_file(file, "12345");
  auto ok = adapter_source_check(file, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 5u);
  EXPECT_EQ(ok->canonical_path, std::filesystem::canonical(file));
  const std::string refusal = "adapter source is not a supported regular file";
  EXPECT_EQ(adapter_source_check(file, 4).error().message, refusal);
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(adapter_source_check(dir.path() / "empty").error().message, refusal);
  EXPECT_EQ(adapter_source_check(dir.path()).error().message, refusal);
  std::filesystem::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(adapter_source_check(dir.path() / "link").error().message, refusal);
  EXPECT_EQ(adapter_source_check(dir.path() / "missing").error().code, "io");
}

TEST(SystemControlValue, TrimsAndDropsBlank) {
  auto fake = [](std::string out) -> ProbeCommandRunner {
    return [out](const std::string& program, const std::vector<std::string>& args) {
      EXPECT_EQ(program, "/usr/sbin/sysctl");
      EXPECT_EQ(args.at(0), "-n");
      return std::optional<std::string>(out);
    };
  };
  EXPECT_EQ(system_control_value(fake("  Apple M1\n"), "machdep.cpu.brand_string"), "Apple M1");
  EXPECT_EQ(system_control_value(fake(" \n\t"), "k"), std::nullopt);
  ProbeCommandRunner none = [](const std::string&, const std::vector<std::string>&) {
    return std::optional<std::string>();
  };
  EXPECT_EQ(system_control_value(none, "k"), std::nullopt);
  // The real runner on a real tool.
  auto real = probe_command_runner(4s, 1 << 20);
  EXPECT_EQ(real("/bin/echo", {"hi"}), "hi\n");
  EXPECT_EQ(real("/bin/false", {}), std::nullopt);
}

}  // namespace
}  // namespace vorel::host
