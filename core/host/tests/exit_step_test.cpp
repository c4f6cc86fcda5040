/*
 * Checks work done at exit under a time limit. Each step runs on a thread of its own; the caller
 * gets true if the work ends in time, and false with a line on standard error if it overruns or
 * throws. Overrunning work is left running, so it must own what it uses. The captured log belongs
 * to the whole process, so the tests that read it empty it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "capture_log.hpp"
#include "vorel/host/exit_step.hpp"

namespace vorel::host {
namespace {

using namespace std::chrono_literals;

TEST(ExitStep, WorkThatCompletesInTime) {
  testing::captured_log().take();
  ::testing::internal::CaptureStderr();
  std::atomic<bool> ran = false;
  // The limit is given as seconds and nanoseconds. Capturing a local by reference works here
  // because true is returned only after the work has ended.
  EXPECT_TRUE(run_exit_step(kShellConfig, "lan.shutdown", {5, 0}, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(testing::captured_log().take().empty());
}

TEST(ExitStep, WorkThatOverrunsIsAbandonedStillRunning) {
  testing::captured_log().take();
  // The work outlives the call, so it shares ownership of its flag and holds its own copy of the
  // future instead of referring to locals.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> gate = release->get_future().share();
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_exit_step(kShellConfig, "core.shutdown", {0, 200'000'000}, [gate, finished] {
    gate.wait();
    *finished = true;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorel: exit: core.shutdown timed out after 200 ms; exiting without it\n");
  auto events = testing::captured_log().with_message("exit step timed out");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "taqen_shell::core_stop");
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].field("step"), "core.shutdown");
  EXPECT_EQ(events[0].field("limit_ms"), "200");
  // The abandoned work is still alive and finishes later on its own thread.
  EXPECT_FALSE(*finished);
  release->set_value();
  // Waits at most about 1 s, 200 times 5 ms, for the released thread to set the flag.
  for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*finished);
}

// A throw ends the wait early, yet the message still names the full limit of 5000 ms.
TEST(ExitStep, WorkThatThrowsReportsLikeATimeOutAtOnce) {
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_exit_step(kShellConfig, "runtime.shutdown", {5, 0},
                             [] { throw std::runtime_error("boom"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorel: exit: runtime.shutdown timed out after 5000 ms; exiting without it\n");
}

// Nanoseconds are cut to whole milliseconds, so 999,999 give 0. The largest limit is UINT64_MAX
// times 1000 plus 999, which does not fit in 64 bits.
TEST(ExitStep, LimitTextUsesWideArithmetic) {
  EXPECT_EQ(exit_limit_ms_text({1, 500'000'000}), "1500");
  EXPECT_EQ(exit_limit_ms_text({5, 0}), "5000");
  EXPECT_EQ(exit_limit_ms_text({0, 999'999}), "0");
  EXPECT_EQ(exit_limit_ms_text({UINT64_MAX, 999'999'999}), "18446744073709551615999");
}

TEST(ExitStep, ThreadIsNamedAfterTheStep) {
  std::string name;
  run_exit_step(kShellConfig, "lan.shutdown", {5, 0}, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  // Linux keeps 15 characters of a thread name plus the terminator, so the name read back is
  // "vorel-exit-lan.".
  EXPECT_EQ(name, std::string("vorel-exit-lan.shutdown").substr(0, 15));
}

TEST(ShellLogLine, StderrAndEvent) {
  testing::captured_log().take();
  ::testing::internal::CaptureStderr();
  // The log message is always "exit" and the text goes into the step field, while standard error
  // carries both in one line.
  shell_log_line(kShellConfig, "lan.shutdown done");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vorel: exit: lan.shutdown done\n");
  auto events = testing::captured_log().with_message("exit");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("step"), "lan.shutdown done");
}

}  // namespace
}  // namespace vorel::host
