#pragma once

// One named piece of shut-down work that must not hold the process open: it
// runs on a thread of its own, the caller waits a bounded time, and work
// that overruns is abandoned (its thread is detached, never joined).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vorel/host/shell_config.hpp"

namespace vorel::host {

struct ExitTimeout {
  std::uint64_t seconds = 5;
  std::uint32_t nanos = 0;
};

// seconds x 1000 + nanos / 1e6, without overflow.
std::string exit_limit_ms_text(ExitTimeout timeout);

// True when `work` finished within the time-out. Work that throws ends its
// thread and is reported like a time-out, at once. Never fails on its own.
bool run_exit_step(const ShellConfig& config, std::string_view name, ExitTimeout timeout,
                   std::function<void()> work);

// "<short>: exit: <text>" on standard error, and an info event "exit".
void shell_log_line(const ShellConfig& config, std::string_view text);

}  // namespace vorel::host
