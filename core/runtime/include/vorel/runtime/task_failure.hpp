#pragma once

// Where failures go that escape a detached task or a runtime handler: the
// one process-wide handler (the host installs crash capture there), else a
// line on standard error. Detached tasks are spawned with
// `report_task_failure_on_completion` instead of asio::detached, which would
// drop the failure without a word.
//
//   asio::co_spawn(ex, task(), runtime::report_task_failure_on_completion);
//
// Thread-safe. The handler runs on the failing thread and must not throw.

#include <exception>
#include <functional>

namespace vorel::runtime {

// Replaces the handler; an empty one restores the standard-error line.
void set_task_failure_handler(std::function<void(std::exception_ptr)> handler);

// Passes `error` to the handler. Never throws.
void report_task_failure(std::exception_ptr error);

struct ReportTaskFailure {
  void operator()(std::exception_ptr error) const {
    if (error) report_task_failure(std::move(error));
  }
};
inline constexpr ReportTaskFailure report_task_failure_on_completion{};

}  // namespace vorel::runtime
