#pragma once

// Crash capture. Once the Core's diagnostics service is registered in the
// process-wide crash slot, the first failure that escapes a task (or reaches
// std::terminate) is written to the Core log as "uncaught panic" with a
// redacted payload and recorded as a "crash" event. Every failure is then
// passed on: a task failure to standard error (the task ends, the process
// lives), a terminate to the handler installed before ours.

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace vorel::host {

// What crash capture needs of the diagnostics service.
class CrashRecorder {
 public:
  virtual ~CrashRecorder() = default;
  virtual std::string redact(std::string_view text) const = 0;
  virtual void capture_crash_event() = 0;
};

// Keeps a weak reference (replacing the one held before) and, the first
// time, installs the terminate handler and the runtime's task-failure
// handler (failures escaping runtime handlers and detached tasks).
void set_global_weak_handle(const std::shared_ptr<CrashRecorder>& recorder);

// The source path cut to its last three pieces when it is absolute.
std::string shorten_source_path(std::string_view path);

// "<payload> at <file>:<line>:<column>"; the payload is the exception's
// message when it carries text, else "non-string panic payload".
std::string panic_text(const std::exception_ptr& error, const std::source_location& where);

// The task boundary: called with what escaped a task. Never throws.
void report_task_exception(std::exception_ptr error,
                           std::source_location where = std::source_location::current());

// For tests: forget that a panic was recorded.
void reset_crash_record_for_tests();

}  // namespace vorel::host
