// The real runner against small real processes: fake nvidia-smi scripts first
// on PATH, as the probe finds the tool by its bare name.

#include "vorel/hardware/runner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hw_test_util.hpp"
#include "vorel/hardware/nvidia.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::hardware {
namespace {

namespace fs = std::filesystem;


// A folder put first on PATH for the test's lifetime, holding the fake tool.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept for TearDown. The temporary folder goes in front of the old value, so the fake is found
    // before a real tool of the same name, while sh, head and tr can still be found.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // GoogleTest calls this even after a failed ASSERT, so the changed PATH does not reach the next
  // test.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Writing the same name again replaces the earlier script, which lets one test try several
  // behaviours in turn.
  void tool(const std::string& body, const char* name = "nvidia-smi", bool executable = true) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  }
  // The prober the running system builds, apart from the host's platform.
  std::shared_ptr<HardwareProber> prober(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    auto p = std::make_shared<HardwareProber>();
    auto env = std::make_shared<test::FakeEnv>();  // linux, no vulkaninfo
    p->env = env;
    p->runner = std::make_shared<ProcessCommandRunner>(1048576, timeout);
    return p;
  }
  // Builds a new prober for each call, so nothing is carried over when a test swaps the script.
  std::vector<GpuDevice> nvidia(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    return test::run(query_nvidia_gpus(prober(timeout)));
  }

  vorel::test_support::TempDir dir_{"vorel-hardware"};
  std::string old_path_;
};

TEST_F(FakeTools, CsvGivesThreeCards) {
  // The blank line is skipped, two identical lines stay two cards, and a card with [N/A] is kept
  // without a memory figure.
  tool(std::string("printf '") + "NVIDIA GeForce RTX 3060, 12288\\n\\nNVIDIA GeForce RTX 3060, 12288\\nTesla T4, [N/A]\\n'");
  auto gpus = nvidia();
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].memory_mb, 12288u);
  EXPECT_EQ(gpus[1].memory_mb, 12288u);
  EXPECT_FALSE(gpus[2].memory_mb);
  for (auto& g : gpus) {
    EXPECT_EQ(g.vendor, GpuVendor::Nvidia);
    EXPECT_EQ(g.apis, std::vector<Accelerator>{Accelerator::Cuda});
  }
  // The arguments the probe passes, in order.
  tool("printf '%s|' \"$@\"");
  ProcessCommandRunner runner(1048576, std::chrono::seconds(5));
  auto out = test::run(runner.run_probe_command("nvidia-smi", {"a b", "c"}));
  // The argument with a space arrives in one piece, so no shell splits the arguments on the way.
  EXPECT_EQ(out, "a b|c|");
}

TEST_F(FakeTools, ExitCodeOtherThanZeroGivesNothing) {
  // The output itself is good; the exit code alone makes the runner drop it.
  tool(std::string("printf '") + "Tesla T4, 15360\\n'; exit 1");
  EXPECT_TRUE(nvidia().empty());
}

TEST_F(FakeTools, SlowToolIsKilledWithItsChildren) {
  const fs::path pids = dir_.path() / "pids";
  // $! is the process id of the sleep and $$ that of the script. The wait keeps the script alive
  // past the limit. A complete card line is printed before that, so the empty result shows that
  // output from a tool that ran out of time is thrown away.
  tool("sleep 30 & echo $! > " + pids.string() + ".child; echo $$ > " + pids.string() +
       ".self; printf 'Tesla T4, 15360\\n'; wait");
  const auto start = std::chrono::steady_clock::now();
  auto gpus = nvidia(std::chrono::milliseconds(700));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(gpus.empty());
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(25));  // ended by the kill, not by its sleep
  for (const char* which : {".child", ".self"}) {
    const std::string pid = test::read_file(pids.string() + which);
    ASSERT_FALSE(pid.empty());
    // Reaped (or killed and reaped by init): the process is gone.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      // Signal 0 sends nothing and only asks whether the process exists. A killed process that
      // nobody has reaped yet still exists as a zombie, state Z in /proc, and counts as gone too.
      // The loop allows about two seconds for this.
      gone = ::kill(std::stoi(pid), 0) != 0 ||
             test::read_file("/proc/" + std::to_string(std::stoi(pid)) + "/stat").find(") Z") !=
                 std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << which;
  }
}

TEST_F(FakeTools, OutputCap) {
  // A card line, then blank lines up to exactly the cap.
  const std::string line = "Tesla T4, 15360\n";
  // The card line takes 16 bytes, which leaves 1048560 newlines to reach the cap.
  const std::size_t fill = 1048576 - line.size();
  tool("printf 'Tesla T4, 15360\\n'; head -c " + std::to_string(fill) + " /dev/zero | tr '\\0' '\\n'");
  auto kept = nvidia();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].memory_mb, 15360u);
  // One byte over the cap loses the whole answer, card line included; it is not cut to fit.
  tool("printf 'Tesla T4, 15360\\n'; head -c " + std::to_string(fill + 1) + " /dev/zero | tr '\\0' '\\n'");
  EXPECT_TRUE(nvidia().empty());
}

TEST_F(FakeTools, StandardErrorIsNeverSeen) {
  tool("echo 'Tesla T4, 15360' >&2");
  ProcessCommandRunner runner(1048576, std::chrono::seconds(5));
  // An empty string, not nullopt: the tool ran and succeeded but wrote nothing to standard output.
  EXPECT_EQ(test::run(runner.run_probe_command("nvidia-smi", {})), std::string());
  EXPECT_TRUE(nvidia().empty());
}

TEST_F(FakeTools, MissingOrNotExecutableGivesNothing) {
  tool("printf 'Tesla T4, 15360\\n'", "nvidia-smi", false);
  EXPECT_TRUE(nvidia().empty());
  ProcessCommandRunner runner(1048576, std::chrono::seconds(5));
  // A path to a file without execute permission and a name that is not on PATH both give nullopt
  // instead of an exception.
  EXPECT_FALSE(test::run(runner.run_probe_command((dir_.path() / "nvidia-smi").string(), {})));
  EXPECT_FALSE(test::run(runner.run_probe_command("no-such-tool-vorel", {})));
}

TEST_F(FakeTools, InvalidUtf8IsReplaced) {
  tool("printf 'a\\377b'");
  ProcessCommandRunner runner(1048576, std::chrono::seconds(5));
  // Octal 377 is the byte FF, which cannot occur in UTF-8, and it is replaced by U+FFFD, three
  // bytes long. The literal is split because b is a hex digit and would otherwise be read as part
  // of the last escape.
  EXPECT_EQ(test::run(runner.run_probe_command("nvidia-smi", {})), "a\xEF\xBF\xBD" "b");
}

TEST_F(FakeTools, MemoryQueries) {
  test::FakeEnv env;
  // The script answers by its first argument, so one tool serves both queries. The result is the
  // largest card, not the sum, and the line without a number is passed over.
  tool("case \"$1\" in *memory.total*) printf '8192, 100\\n24576, 5\\nbad\\n';; *) printf '300\\n4000\\n';; esac");
  EXPECT_EQ(test::run(query_nvidia_total_memory(env)), 24576.0);
  EXPECT_EQ(test::run(query_nvidia_used_memory(env)), 4000.0);
  // Their runner keeps 4,096 bytes.
  tool("printf '1024\\n'; head -c 4091 /dev/zero | tr '\\0' ' '");
  // The number and its newline take 5 bytes, so 4091 spaces fill the 4096 exactly; one more space
  // below gives nothing at all.
  EXPECT_EQ(test::run(query_nvidia_used_memory(env)), 1024.0);
  tool("printf '1024\\n'; head -c 4092 /dev/zero | tr '\\0' ' '");
  EXPECT_FALSE(test::run(query_nvidia_used_memory(env)));
  test::FakeEnv mac;
  mac.os = "darwin";
  EXPECT_FALSE(test::run(query_nvidia_total_memory(mac)));
  // Only the first column counts: a negative or unreadable value there is not made up for by the 2
  // or 3 beside it.
  EXPECT_EQ(nvidia_total_memory_from("-1, 2\n[N/A], 3\n"), std::nullopt);
}

}  // namespace
}  // namespace vorel::hardware
