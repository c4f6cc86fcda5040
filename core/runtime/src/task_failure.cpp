#include "vorel/runtime/task_failure.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vorel::runtime {

namespace {

std::mutex g_mutex;
std::shared_ptr<std::function<void(std::exception_ptr)>> g_handler;

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "non-standard exception";
}

}  // namespace

void set_task_failure_handler(std::function<void(std::exception_ptr)> handler) {
  auto next = handler
                  ? std::make_shared<std::function<void(std::exception_ptr)>>(std::move(handler))
                  : nullptr;
  std::lock_guard lock(g_mutex);
  g_handler = std::move(next);
}

void report_task_failure(std::exception_ptr error) {
  try {
    std::shared_ptr<std::function<void(std::exception_ptr)>> handler;
    {
      std::lock_guard lock(g_mutex);
      handler = g_handler;
    }
    if (handler) {
      (*handler)(error);
      return;
    }
    std::string line =
        "vorel runtime: a task ended by an uncaught failure: " + describe(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace vorel::runtime
