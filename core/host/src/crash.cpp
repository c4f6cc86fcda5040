/*
 * Records the first uncaught failure that finds a live recorder as one redacted error log entry
 * and one crash event. Failures arrive either through the terminate handler or through the
 * runtime's task failure handler, and both paths meet in record(). The recorder is held weakly, so
 * its owner decides how long crashes can be captured. set_global_weak_handle must run before
 * either path is connected.
 */
#include "vorel/host/crash.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "vorel/runtime/task_failure.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {
namespace {

struct Slot {
  std::mutex mu;
  std::weak_ptr<CrashRecorder> recorder;
};

// Never destroyed: runtime threads may still report a failure while the
// process runs its exit handlers, after function-local statics are gone.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

std::atomic<bool> g_recorded{false};
// Stops a failure raised while handling another from re-entering on the same thread; other threads
// keep their own flag.
thread_local bool t_in_handler = false;
std::once_flag g_terminate_once;
std::terminate_handler g_previous_terminate = nullptr;

std::string payload_of(const std::exception_ptr& error) {
  if (!error) return "non-string panic payload";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("non-string panic payload");
  } catch (...) {
  }
  return "non-string panic payload";
}

// Steps shared by the task boundary and the terminate handler. Returns the
// redacted text when the failure was recorded.
std::string record(const std::exception_ptr& error, const std::source_location& where) {
  std::string text = panic_text(error, where);
  std::shared_ptr<CrashRecorder> recorder;
  {
    std::lock_guard lk(slot().mu);
    // The lock covers only the promotion to a shared pointer, so redaction, logging and capture
    // run without it.
    recorder = slot().recorder.lock();
  }
  if (recorder) text = recorder->redact(text);
  // The recorder is tested first: a failure that arrives without one must not use up the single
  // record.
  if (!recorder || g_recorded.exchange(true)) return text;
  try {
    storage::log_error("vorel_core::crash", "uncaught panic", {{"error", text}});
    recorder->capture_crash_event();
  } catch (...) {
  }
  return text;
}

void on_terminate() {
  if (!t_in_handler) {
    t_in_handler = true;
    try {
      // With no active exception the pointer is null, and payload_of supplies its fixed text.
      record(std::current_exception(), std::source_location::current());
    } catch (...) {
    }
    t_in_handler = false;
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void set_global_weak_handle(const std::shared_ptr<CrashRecorder>& recorder) {
  {
    std::lock_guard lk(slot().mu);
    slot().recorder = recorder;
  }
  // Later calls only replace the recorder. Installing the handler twice would make on_terminate
  // its own predecessor and recurse.
  std::call_once(g_terminate_once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    // Failures escaping the runtime's handlers and the server's tasks too.
    runtime::set_task_failure_handler(
        [](std::exception_ptr error) { report_task_exception(std::move(error)); });
  });
}

std::string shorten_source_path(std::string_view path) {
  if (path.empty()) return {};
  bool rooted = path.front() == '/' || path.front() == '\\';
  bool drive = path.size() >= 2 && path[1] == ':';
  if (!rooted && !drive) return std::string(path);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps the last three pieces: "/home/u/src/host/a.cpp" splits into six, the first one empty,
  // and becomes "src/host/a.cpp". Relative paths were already returned whole.
  std::size_t from = pieces.size() > 3 ? pieces.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += '/';
    out += pieces[i];
  }
  return out;
}

std::string panic_text(const std::exception_ptr& error, const std::source_location& where) {
  return payload_of(error) + " at " + shorten_source_path(where.file_name()) + ":" +
         std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void report_task_exception(std::exception_ptr error, std::source_location where) {
  if (t_in_handler) return;
  t_in_handler = true;
  try {
    std::string text = record(error, where);
    std::string line = "vorel: task ended by an uncaught failure: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
  t_in_handler = false;
}

void reset_crash_record_for_tests() {
  g_recorded.store(false);
}

}  // namespace vorel::host
