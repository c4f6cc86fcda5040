#pragma once

// Short-lived child processes of the host (the Node version probe, system
// tools, bounded proof runs). Each child runs in a process group of its own,
// dies with the thread that started it, starts with default signal handling
// and inherits no descriptor beyond its three standard streams. The call
// blocks its thread until the child is reaped, so run it on the blocking
// pool or on a plain thread, never on a runtime thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorel::host {

struct ChildSpec {
  std::string program;  // a path; no search path is consulted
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

ChildOutcome run_child(const ChildSpec& spec, const ChildLimits& limits);

// Every child process group the host has running. The exit sequence ends
// whatever is still listed: SIGTERM to each group, then SIGKILL to each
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

}  // namespace vorel::host
