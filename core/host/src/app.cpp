/*
 * Takes the program from process_main to a running Core and back out again. process_main blocks
 * the stop signals, builds the shell context on a thread with a larger stack and hands it to
 * run_app, which passes control to the window callback or runs the Core headless. The headless
 * path resolves the profile folder, takes its instance lock and starts the Core, on a detached
 * thread where possible. That thread, the signal thread and the main thread meet in one
 * PendingStart, guarded by its mutex. The signals must be blocked before other threads start,
 * because sigwait relies on it.
 */
#include "vorel/host/app.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "vorel/door/loopback_socket.hpp"
#include "vorel/host/core_stop.hpp"
#include "vorel/host/exit_step.hpp"
#include "vorel/host/handshake.hpp"
#include "vorel/host/instance_lock.hpp"
#include "vorel/host/profile.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/secret_store.hpp"

namespace vorel::host {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void say(const ShellConfig& config, const std::string& text) {
  std::string line = std::string(config.short_name) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A fatal start: the line, then exit code 2 at once (there is no dialog to
// show without a window).
[[noreturn]] void fail_setup(const ShellConfig& config, const std::string& message) {
  say(config, message);
  std::fflush(stderr);
  std::_Exit(2);
}

bool has_display() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}


// The Core start's one outcome, sent from the start thread.
struct PendingStart {
  std::mutex mu;
  std::condition_variable cv;
  // Empty once sender_gone is set means the start threw; otherwise it holds the started Core or
  // the error text.
  std::optional<std::expected<StartedCore, std::string>> outcome;
  bool sender_gone = false;
  bool stop_requested = false;  // SIGINT or SIGTERM came
};

// Handed to the start thread as a raw pointer. rt is only borrowed and has to outlive that thread.
struct StartJob {
  runtime::Runtime* rt;
  CoreStartConfig config;
  int listener;
  CoreStartHooks hooks;
  std::shared_ptr<PendingStart> pending;
};

// Runs on the start thread, or on the main thread when that could not be used. An exception is
// caught so that sender_gone is set in that case too; otherwise run_app would keep waiting for a
// result.
void take_core_start_result(std::unique_ptr<StartJob> job) {
  std::optional<std::expected<StartedCore, std::string>> outcome;
  try {
    outcome = core_host_start(*job->rt, std::move(job->config), job->listener, job->hooks);
  } catch (...) {
    report_task_exception(std::current_exception());
  }
  std::lock_guard lk(job->pending->mu);
  job->pending->outcome = std::move(outcome);
  job->pending->sender_gone = true;
  job->pending->cv.notify_all();
}

// Takes ownership of the StartJob behind arg. Linux allows 15 characters in a thread name, and
// this one fills them exactly.
void* core_start_thread(void* arg) {
  ::pthread_setname_np(::pthread_self(), "vorel-core-star");
  take_core_start_result(std::unique_ptr<StartJob>(static_cast<StartJob*>(arg)));
  return nullptr;
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// sigwait needs the signals blocked in the calling thread. A nonzero return is an error, not a
// signal, so the loop tries again.
void wait_for_stop_signal() {
  const sigset_t signals = stop_signals();
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

// Waits for SIGINT or SIGTERM (blocked in every thread) on a thread of its
// own, so that a stop reaches the main thread whatever the Core start waits
// on.
void* stop_signal_thread(void* arg) {
  ::pthread_setname_np(::pthread_self(), "vorel-stop-wait");
  auto* pending = static_cast<std::shared_ptr<PendingStart>*>(arg);
  // Only the heap-allocated holder is freed here; the moved pointer keeps PendingStart alive until
  // this thread ends.
  std::shared_ptr<PendingStart> p = std::move(*pending);
  delete pending;
  wait_for_stop_signal();
  std::lock_guard lk(p->mu);
  p->stop_requested = true;
  p->cv.notify_all();
  return nullptr;
}

// On false, run_app waits for the signal itself. A started thread frees arg, so it is deleted here
// only when creation failed.
bool start_stop_signal_thread(const std::shared_ptr<PendingStart>& pending) {
  auto* arg = new std::shared_ptr<PendingStart>(pending);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const bool started = ::pthread_create(&tid, &attr, stop_signal_thread, arg) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) delete arg;
  return started;
}

// Output to a pipe is normally buffered, so without the flush a reader could miss the handshake
// line while the Core is already serving.
void write_stdout_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

ShellContext generated_context() {
  return ShellContext{ShellConfig{}, std::string(kPackageName), std::string(kPackageVersion)};
}

// The headless path ends in _Exit and never returns; only the window callback's result reaches the
// caller.
int run_app(const ShellContext& context, const std::vector<std::string>& args,
            const AppOptions& options) {
  const ShellConfig& config = context.config;
  bool headless = false;
  for (std::size_t i = 1; i < args.size(); ++i) headless = headless || args[i] == "--headless";
  if (!headless) {
    if (!has_display())
      fail_setup(config,
                 "no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "start with --headless to run the Core without a window");
    if (options.run_window) return options.run_window(context, args, options);
    fail_setup(config, "this build has no window yet; start with --headless to run the Core");
  }

  // Profile, conflict check, instance lock.
  auto flag = parse_profile_dir_flag(args);
  if (!flag) fail_setup(config, flag.error());
  auto config_dir = user_config_dir();
  // A missing configuration folder is fatal only when no profile folder came by flag. With a flag
  // the start goes on, and "/" serves as the base for the default profile.
  if (!flag->has_value() && !config_dir)
    fail_setup(config, "no user configuration folder (HOME is not set)");
  auto default_profile = default_profile_dir(config, config_dir.value_or("/"));
  auto profile = resolve_profile_dir(config, *flag, default_profile, adopt_launch_flags(args));
  if (!profile) fail_setup(config, profile.error());
  std::string line = profile_line(config, *profile) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // The gate needs both callbacks set and a yes for this profile. It replaces the conflict check
  // before the lock with a check made while the lock is held.
  bool gate = options.adopt_gate_applies && options.adopt_gate_check &&
              options.adopt_gate_applies(args, *profile);
  if (!gate)
    if (auto conflict = profile_lock_conflict_message(config, *profile))
      fail_setup(config, *conflict);
  std::error_code ec;
  // Asked before create_directories, since afterwards the folder exists either way. The answer
  // limits the chmod to a folder that was new, so an existing one keeps its mode, and it is passed
  // to the gate check.
  bool existed = std::filesystem::exists(profile->data_dir, ec);
  std::filesystem::create_directories(profile->data_dir, ec);
  if (ec) fail_setup(config, profile->data_dir.string() + ": " + ec.message());
  if (!existed) ::chmod(profile->data_dir.c_str(), 0700);
  auto lock = write_instance_lock(profile->data_dir);
  if (!lock)
    fail_setup(config, instance_lock_failure_message(config, profile->data_dir, lock.error()));
  if (gate)
    if (auto failure = options.adopt_gate_check(*profile, existed)) fail_setup(config, *failure);

  // The Core, on its own thread, with the reserved listener.
  static runtime::Runtime* rt = new runtime::Runtime();  // lives until _Exit
  std::string token = new_core_token();
  auto start_config = core_options_with_secret_store(
      core_start_config(profile->data_dir, token, application_resource_dir()),
      std::make_shared<storage::KeyringSecretStore>());
  auto pending = std::make_shared<PendingStart>();
  const bool stop_watched = start_stop_signal_thread(pending);
  int listener = door::bind_loopback_listener();
  auto job = std::make_unique<StartJob>(
      StartJob{rt, std::move(start_config), listener, options.core_hooks, pending});
  if (listener >= 0) {
    pthread_t tid;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // job keeps ownership until the thread exists. Without a listener, or when pthread_create
    // fails, job is still set and the start runs below on this thread.
    StartJob* raw = job.get();
    if (::pthread_create(&tid, &attr, core_start_thread, raw) == 0) {
      job.release();
    } else {
      say(config, "no thread for Core start; starting it before the window");
    }
    ::pthread_attr_destroy(&attr);
  }
  if (job) take_core_start_result(std::move(job));

  std::optional<std::expected<StartedCore, std::string>> outcome;
  {
    std::unique_lock lk(pending->mu);
    // After a start on this thread sender_gone is already true, so the wait returns at once.
    pending->cv.wait(lk, [&] { return pending->sender_gone || pending->stop_requested; });
    // A stop during the start gives the start the time of one exit step; a
    // start held past it (by the kernel, a peer) is named and left behind.
    if (!pending->sender_gone &&
        !pending->cv.wait_for(lk, std::chrono::seconds(ExitTimeout{}.seconds),
                              [&] { return pending->sender_gone; })) {
      lk.unlock();
      say(config, "exit: core start did not finish; exiting without it");
      storage::log_warn("taqen_shell::core_stop", "core start did not finish");
      (*lock)->release();
      std::fflush(stderr);
      std::_Exit(0);
    }
    // A start that finishes in time after a stop request also gets here: its handshake is still
    // written, and the later wait returns at once because stop_requested stays set.
    outcome = std::move(pending->outcome);
  }
  CoreSlots slots;
  CoreHandshake handshake;
  if (!outcome) {
    handshake = handshake_failed("Core start thread ended without a result");
  } else if (!*outcome) {
    handshake = handshake_failed(outcome->error());
  } else {
    // The handshake has to read the started Core before fill_core_slots moves it away.
    handshake = core_handshake_ok(**outcome);
    fill_core_slots(slots, std::move(**outcome));
  }
  write_stdout_line(handshake_to_json(handshake));
  if (handshake.error) {
    say(config, *handshake.error);
    (*lock)->release();
    std::fflush(stderr);
    std::_Exit(1);
  }

  // Serve until SIGINT or SIGTERM, then stop in order and leave at once:
  // no abandoned exit-step thread may run into destroyed objects.
  if (stop_watched) {
    std::unique_lock lk(pending->mu);
    pending->cv.wait(lk, [&] { return pending->stop_requested; });
  } else {
    wait_for_stop_signal();
  }
  // The lock is released only after the shutdown sequence, so that another instance does not take
  // the profile folder while this Core is still stopping.
  shutdown_sequence(config, slots, *rt);
  (*lock)->release();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

namespace {

// Lives on process_main's stack, which works because process_main joins the thread before it reads
// the job or returns.
struct ContextJob {
  std::optional<ShellContext> context;
  bool failed = false;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread body would terminate the process, so it becomes a flag that
  // process_main turns into exit code 101.
  try {
    job->context = generated_context();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int process_main(int argc, char** argv, const AppOptions& options) {
  // Before any thread of ours exists, so that every thread inherits the mask
  // and only the main thread's sigwait sees the stop signals. A program whose
  // libraries start threads while they load has done this already, from its
  // .preinit_array.
  block_stop_signals();
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);

  ContextJob job;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = ::pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t tid;
  // pthread calls return the error number instead of setting errno, so rc goes straight to
  // strerror. If setting the stack size failed, no thread is created.
  if (rc == 0) rc = ::pthread_create(&tid, &attr, context_thread_body, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string line =
        std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 101;
  }
  ::pthread_join(tid, nullptr);
  if (job.failed || !job.context) {
    std::fputs("vorel: the generated context failed during creation\n", stderr);
    return 101;
  }
  return run_app(*job.context, args, options);
}

}  // namespace vorel::host
