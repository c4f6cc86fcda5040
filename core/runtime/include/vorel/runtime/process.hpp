#pragma once

// The one process layer of the program. Every child process (sidecars, probe
// tools, bounded runs) is forked by a single spawner thread that lives as
// long as the process, because the parent-death signal the child asks for
// fires when the thread that forked it ends, not when the process does.
//
// Each child: its own process group (pgid == pid), SIGKILL when the parent
// dies, default signal dispositions and an empty signal mask, standard input
// from /dev/null, standard output and error to pipes or /dev/null, and no
// other inherited descriptor. The parent holds a pidfd and reaps through it
// (waitid P_PIDFD), so no other wait in the process can steal the status.
//
// Every live group is listed in ProcessGroups and told to the orphan reaper:
// a small process in a group of its own that holds only the read end of a
// pipe; when the write end closes (this process is gone, however it died) it
// SIGKILLs every group still listed, so grandchildren of a sidecar never
// outlive the Core.
//
// Threading: spawn_child may be called from any thread; it blocks only for
// the fork and exec hand-shake. async_spawn_child does the same without
// blocking the calling coroutine's thread. A Child is used by one owner at a
// time.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorel::runtime {

namespace asio = boost::asio;

struct ProcessSpec {
  std::string program;  // a path; no search path is consulted
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Applied in order over the inherited environment; a later pair with the
  // same name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdout = true;  // otherwise /dev/null
  bool pipe_stderr = true;
};

struct SpawnFailure {
  int error_number = 0;
  std::string text() const;  // the system's message for error_number
};

// How a reaped child ended: exactly one of the two is present.
struct ExitStatus {
  std::optional<int> code;    // 0..255
  std::optional<int> signal;  // the signal number that ended it
};

// "SIGSEGV" for SIGSEGV; "SIG<n>" for a number without a name.
std::string signal_name(int signal);

// A spawned child process. Destroying it before it was reaped kills its
// group and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }  // also its process group id
  int pidfd() const { return pidfd_; }
  bool reaped() const { return reaped_; }

  // Hands over the read end of a pipe (-1 when it was not piped).
  int release_stdout() { return std::exchange(out_fd_, -1); }
  int release_stderr() { return std::exchange(err_fd_, -1); }

  // Sends `sig` to the whole group; false when it was reaped already or the
  // group is gone.
  bool signal_group(int sig);

  // Reaps the child when it has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended and reaps it.
  ExitStatus wait();

 private:
  friend std::expected<Child, SpawnFailure> spawn_child(const ProcessSpec& spec);
  ExitStatus finish(int how, int status);
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
};

// Forks on the spawner thread. Fails with the errno of the step that failed
// (pipe, fork, chdir or exec).
std::expected<Child, SpawnFailure> spawn_child(const ProcessSpec& spec);

// The same, completing on the awaiting coroutine's executor.
asio::awaitable<std::expected<Child, SpawnFailure>> async_spawn_child(ProcessSpec spec);

// Waits (without blocking a thread) until the child ends, then reaps it.
asio::awaitable<ExitStatus> async_wait_exit(Child& child);

// Starts the orphan reaper once per process (spawn_child also does so
// before its first fork). Safe to call more than once.
void start_orphan_reaper();

// Returns once every spawn handed to the spawner thread before the call has
// finished, including the post of its result to the awaiting coroutine's
// executor. A Runtime calls it as it is destroyed: a spawn still on its way
// would otherwise post to an io_context that is gone. No-op when nothing
// was ever spawned, or on the spawner thread itself.
void wait_for_handed_spawns();

// The blocking bounded run on top of spawn_child: short-lived tools whose
// output is captured up to a cap and that are killed at a time limit.
struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  bool capture_stdout = true;
  bool capture_stderr = false;  // otherwise connected to the null device
};

struct ChildLimits {
  std::chrono::milliseconds time_limit{5000};
  // Per captured stream. A stream that exceeds it is cut to the cap, marked
  // truncated, and the child is killed before it is reaped.
  std::size_t max_bytes = 1 << 20;
};

struct Capture {
  std::string bytes;
  bool truncated = false;
};

struct ChildOutcome {
  bool started = false;          // false: the program could not be started
  bool timed_out = false;        // the time limit passed; the child was killed
  bool killed = false;           // killed by us (time-out or truncated output)
  std::optional<int> exit_code;  // present when it exited on its own
  Capture out;
  Capture err;
  std::string start_error;  // set when !started
};

// Blocks the calling thread until the child is reaped: run it on the
// blocking pool or a plain thread, never on a runtime thread.
ChildOutcome run_child(const ChildSpec& spec, const ChildLimits& limits);

// Every child process group the program has running. The exit sequence
// ends whatever is still listed: SIGTERM to each group, then SIGKILL to each
// group still alive when the grace time is over.
class ProcessGroups {
 public:
  static ProcessGroups& instance();

  void add(pid_t pgid);
  void remove(pid_t pgid);
  std::vector<pid_t> snapshot() const;

  // Returns the number of groups that had to be killed with SIGKILL.
  std::size_t terminate_all(std::chrono::milliseconds grace);

 private:
  ProcessGroups() = default;
  struct State;
  State& state() const;
};

}  // namespace vorel::runtime
