/*
 * Runs one piece of shutdown work on its own thread and waits for it no longer than a given limit,
 * so a hung step cannot hold up the exit. The waiter and the thread share a Completion, which the
 * thread marks when the work returns or throws. Outcomes other than success go both to stderr and
 * to the log.
 */
#include "vorel/host/exit_step.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "vorel/storage/log.hpp"

namespace vorel::host {
namespace {

constexpr std::string_view kExitStepLogTarget = "taqen_shell::core_stop";

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;     // the work finished
  bool dropped = false;  // the thread ended without sending
};

// Owned by the new thread once pthread_create succeeds, and by run_exit_step until then.
struct StepThread {
  std::function<void()> work;
  std::shared_ptr<Completion> done;
  std::string thread_name;
};

void* step_body(void* arg) {
  std::unique_ptr<StepThread> step(static_cast<StepThread*>(arg));
  // Linux keeps 15 characters of a thread name.
  ::pthread_setname_np(::pthread_self(), step->thread_name.substr(0, 15).c_str());
  bool ok = false;
  try {
    step->work();
    ok = true;
  } catch (...) {
  }
  // Destroys the callable and what it captured before completion is signalled, so their
  // destructors have run by the time the waiter returns.
  step->work = nullptr;
  {
    std::lock_guard lk(step->done->mu);
    (ok ? step->done->sent : step->done->dropped) = true;
  }
  step->done->cv.notify_all();
  return nullptr;
}

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Whole milliseconds, rounded down: 2 s and 500,999,999 ns give "2500", and 999,999 ns alone gives
// "0". The 128-bit sum keeps a huge seconds value from overflowing when multiplied by 1000.
std::string exit_limit_ms_text(ExitTimeout timeout) {
  unsigned __int128 ms =
      static_cast<unsigned __int128>(timeout.seconds) * 1000u + timeout.nanos / 1000000u;
  if (ms == 0) return "0";
  std::string digits;
  while (ms > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  }
  return digits;
}

bool run_exit_step(const ShellConfig& config, std::string_view name, ExitTimeout timeout,
                   std::function<void()> work) {
  // Shared, because after a timeout the thread still runs and will touch the mutex and flags when
  // this call has long returned.
  auto done = std::make_shared<Completion>();
  auto* step = new StepThread{std::move(work), done,
                              std::string(config.short_name) + "-exit-" + std::string(name)};
  // Detached, since nobody joins the thread: after a timeout it is simply left behind.
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = ::pthread_create(&tid, &attr, step_body, step);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete step;  // the work is dropped without having run
    std::string err = std::strerror(rc);
    write_stderr(std::string(config.short_name) + ": exit: " + std::string(name) +
                 " not run (no thread: " + err + ")\n");
    storage::log_warn(kExitStepLogTarget, "exit step not run", {{"step", std::string(name)}, {"error", err}});
    return false;
  }
  std::unique_lock lk(done->mu);
  auto limit = std::chrono::seconds(timeout.seconds) + std::chrono::nanoseconds(timeout.nanos);
  bool finished = false;
  // A limit too large for the clock waits without a deadline.
  if (timeout.seconds > 100ull * 365 * 24 * 3600) {
    // The predicate reads the flags under the lock, so work that finished before the wait began is
    // not missed.
    done->cv.wait(lk, [&] { return done->sent || done->dropped; });
  } else {
    done->cv.wait_for(lk, limit, [&] { return done->sent || done->dropped; });
  }
  finished = done->sent;
  lk.unlock();
  // Work that threw sets dropped instead of sent, so it returns false just as a passed limit does.
  if (finished) return true;
  std::string limit_ms = exit_limit_ms_text(timeout);
  write_stderr(std::string(config.short_name) + ": exit: " + std::string(name) +
               " timed out after " + limit_ms + " ms; exiting without it\n");
  storage::log_warn(kExitStepLogTarget, "exit step timed out",
                    {{"step", std::string(name)}, {"limit_ms", limit_ms}});
  return false;
}

void shell_log_line(const ShellConfig& config, std::string_view text) {
  write_stderr(std::string(config.short_name) + ": exit: " + std::string(text) + "\n");
  storage::log_info(kExitStepLogTarget, "exit", {{"step", std::string(text)}});
}

}  // namespace vorel::host
