/*
 * Checks how an exception that escapes a task, a runtime handler or a plain thread turns into one
 * redacted log event, one call on the crash recorder and text on standard error. The pieces under
 * test share state across the process: the slot for the recorder, the record of an earlier crash
 * and the captured log. The capture tests in this process therefore reset the record, install
 * their own recorder and empty the log before they raise a failure, and compare afterwards. The
 * terminate path ends the process, so it runs in a death test's child.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "capture_log.hpp"
#include "vorel/host/crash.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

// Stands for the service behind the crash slot. The counter is a plain int: the first capture test
// raises it on another thread and reads it only after that thread is joined.
class FakeRecorder : public CrashRecorder {
 public:
  std::string redact(std::string_view text) const override {
    std::string out(text);
    // Each pass searches from the start again; it ends because the replacement does not contain
    // the six-character marker.
    for (auto pos = out.find("s3cret"); pos != std::string::npos; pos = out.find("s3cret"))
      out.replace(pos, 6, "<redacted>");
    return out;
  }
  void capture_crash_event() override { ++crash_events; }
  int crash_events = 0;
};

// A path with more than three components keeps its last three, so
// /work/main/core/host/src/crash.cpp gives host/src/crash.cpp. Shorter paths come back whole, with
// backslashes turned into slashes.
TEST(ShortenSourcePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"src/host/crash.cpp", "src/host/crash.cpp"},
      {"/work/main/core/host/src/crash.cpp", "host/src/crash.cpp"},
      {"C:\\Users\\me\\src\\a.rs", "me/src/a.rs"},
      {"\\a\\b", "/a/b"},
      {"/a.cpp", "/a.cpp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shorten_source_path(in), want) << in;
}

TEST(PanicText, PayloadAndLocation) {
  // The expected text is built from this same object, so the test does not depend on its own line
  // number.
  auto where = std::source_location::current();
  auto text = panic_text(std::make_exception_ptr(std::runtime_error("bad")), where);
  EXPECT_EQ(text, "bad at host/tests/crash_test.cpp:" + std::to_string(where.line()) + ":" +
                      std::to_string(where.column()));
  // An int carries no readable text and gets a fixed phrase, while a thrown std::string is used as
  // the message itself.
  EXPECT_TRUE(
      panic_text(std::make_exception_ptr(42), where).starts_with("non-string panic payload at "));
  EXPECT_TRUE(panic_text(std::make_exception_ptr(std::string("s")), where).starts_with("s at "));
}

TEST(CrashCapture, FirstTaskFailureIsLoggedOnceRedactedAndTheProcessLives) {
  auto& log = testing::captured_log();
  log.take();
  // Only the first failure after a reset is logged, so a crash recorded by an earlier test would
  // leave the log empty here.
  reset_crash_record_for_tests();
  auto recorder = std::make_shared<FakeRecorder>();
  set_global_weak_handle(recorder);

  ::testing::internal::CaptureStderr();
  std::thread([] {
    try {
      throw std::runtime_error("token s3cret leaked");
    } catch (...) {
      // The exception has to be taken inside the handler, as current_exception gives null once the
      // catch block is left.
      report_task_exception(std::current_exception());
    }
  }).join();
  // This second report reaches standard error but adds neither a log event nor a recorder call.
  report_task_exception(std::make_exception_ptr(std::runtime_error("second s3cret")));
  std::string err = ::testing::internal::GetCapturedStderr();

  auto lines = log.with_message("uncaught panic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_TRUE(lines[0].field("error").starts_with("token <redacted> leaked at "))
      << lines[0].field("error");
  EXPECT_EQ(recorder->crash_events, 1);
  // Every failure is passed on to standard error, redacted as well.
  EXPECT_NE(err.find("token <redacted> leaked"), std::string::npos);
  EXPECT_NE(err.find("second <redacted>"), std::string::npos);
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
}

TEST(CrashCapture, SlotHoldsOnlyAWeakReferenceToTheLatestService) {
  auto& log = testing::captured_log();
  reset_crash_record_for_tests();
  auto first = std::make_shared<FakeRecorder>();
  auto second = std::make_shared<FakeRecorder>();
  std::weak_ptr<FakeRecorder> first_weak = first;
  set_global_weak_handle(first);
  set_global_weak_handle(second);
  // This drops the only strong reference, so an expired weak pointer shows that the slot had not
  // kept the first recorder alive.
  first.reset();
  EXPECT_TRUE(first_weak.expired());
  log.take();
  ::testing::internal::CaptureStderr();
  report_task_exception(std::make_exception_ptr(std::runtime_error("x")));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second->crash_events, 1);

  // Once the service is gone, failures are no longer recorded.
  reset_crash_record_for_tests();
  // The record was reset just before, so a missing log event can only come from the recorder being
  // gone, not from an earlier crash.
  second.reset();
  log.take();
  ::testing::internal::CaptureStderr();
  report_task_exception(std::make_exception_ptr(std::runtime_error("y")));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.with_message("uncaught panic").empty());
}

TEST(CrashCapture, FailureInARuntimeHandlerReachesIt) {
  auto& log = testing::captured_log();
  reset_crash_record_for_tests();
  // Signals the test from whichever thread captures the crash. A promise can be set once, so a
  // second capture on the same recorder would throw.
  struct Waiting : FakeRecorder {
    std::promise<void> captured;
    void capture_crash_event() override { captured.set_value(); }
  };
  auto recorder = std::make_shared<Waiting>();
  auto captured = recorder->captured.get_future();
  set_global_weak_handle(recorder);
  log.take();
  ::testing::internal::CaptureStderr();
  {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    boost::asio::post(rt.io(), [] { throw std::runtime_error("handler s3cret failed"); });
    // The handler runs on a runtime thread; without this wait the runtime could be torn down
    // before the failure is captured.
    captured.wait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = log.with_message("uncaught panic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].field("error").starts_with("handler <redacted> failed"))
      << lines[0].field("error");
  EXPECT_NE(err.find("handler <redacted> failed"), std::string::npos) << err;
}

TEST(CrashCaptureDeathTest, TerminateIsRecordedThenChained) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, which
  // matters because earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        struct Echo : testing::CaptureSubscriber {
          // The death test matches the child's standard error, so the log event is echoed there to
          // make its order against the previous handler visible.
          void on_event(const storage::LogEvent& e) override {
            std::string line = "LOGGED " + std::string(e.message.value_or("")) + "\n";
            fwrite(line.data(), 1, line.size(), stderr);
          }
        };
        (void)storage::install_log_subscriber(std::make_shared<Echo>());
        std::set_terminate([] {
          fputs("PREVIOUS HANDLER\n", stderr);
          // A terminate handler must not return; the abort also gives the parent the death it
          // expects.
          std::abort();
        });
        auto recorder = std::make_shared<FakeRecorder>();
        reset_crash_record_for_tests();
        set_global_weak_handle(recorder);
        std::thread([] { throw std::runtime_error("fatal"); }).join();
      },
      "LOGGED uncaught panic\n(.|\n)*PREVIOUS HANDLER");
}

}  // namespace
}  // namespace vorel::host
