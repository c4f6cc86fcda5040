/*
 * Starts a program in a process group of its own, collects its output under a time and a byte
 * limit, and kills the whole group when a limit is passed. run_child forks, child_body prepares
 * the new process and execs, and a close-on-exec pipe tells the parent whether the exec worked.
 * The parent then polls the output pipes and a pidfd until the streams have ended and the leader
 * has exited. Running groups are listed in one mutex-guarded registry, so that terminate_all can
 * signal them from another thread.
 */
#include "vorel/host/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vorel::host {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at scope exit; copying is deleted because two owners would
// close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Returns -1 when the kernel gives no pidfd; run_child then checks for the exit on a short timer.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_body(char* const argv[], int out_w, int err_w, int report_w, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come, so the child ends
  // itself.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so they are set back to default here; the calls for
  // SIGKILL and SIGSTOP fail without effect.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) goto fail;
  if (::dup2(null_fd, 0) < 0) goto fail;
  if (::dup2(out_w >= 0 ? out_w : null_fd, 1) < 0) goto fail;
  if (::dup2(err_w >= 0 ? err_w : null_fd, 2) < 0) goto fail;
  // The report pipe is close-on-exec: keep it until exec succeeds.
  if (report_w != 3) {
    // Descriptor 3 is overwritten only after 1 and 2 are set, since a capture pipe may sit on it.
    // dup2 clears close-on-exec on the copy, so the flag is set again.
    if (::dup2(report_w, 3) < 0) goto fail;
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  ::execve(argv[0], argv, environ);
fail : {
  int e = errno;
  (void)!::write(3, &e, sizeof e);
  ::_exit(127);
}
}

void read_into(int fd, Capture& cap, std::size_t max_bytes, bool& open) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Takes at most one byte past the limit, which tells a full capture from an overflowing one.
      // With max_bytes 10 and 8 bytes held, room is 3: two new bytes give 10 and no truncation,
      // three give 11, which is cut back to 10 and flagged.
      std::size_t room = max_bytes + 1 - std::min(cap.bytes.size(), max_bytes + 1);
      cap.bytes.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      if (cap.bytes.size() > max_bytes) {
        cap.bytes.resize(max_bytes);
        cap.truncated = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    open = false;  // end of stream, or a read failure that ends the capture
    return;
  }
}

}  // namespace

ChildOutcome run_child(const ChildSpec& spec, const ChildLimits& limits) {
  ChildOutcome outcome;
  std::vector<std::string> argv_store;
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_store is complete, since a growing vector moves its strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, rep_p[2] = {-1, -1};
  auto fail = [&](const char* what) {
    // The errno text is built before the closes below, which could change errno.
    outcome.start_error = std::string(what) + ": " + std::strerror(errno);
    for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1], rep_p[0], rep_p[1]})
      if (fd >= 0) ::close(fd);
    return outcome;
  };
  if (spec.capture_stdout && ::pipe2(out_p, O_CLOEXEC) != 0) return fail("pipe");
  if (spec.capture_stderr && ::pipe2(err_p, O_CLOEXEC) != 0) return fail("pipe");
  if (::pipe2(rep_p, O_CLOEXEC) != 0) return fail("pipe");

  const auto start = Clock::now();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) child_body(argv.data(), out_p[1], err_p[1], rep_p[1], parent);

  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  ProcessGroups::instance().add(pid);
  Fd out_r(out_p[0]), err_r(err_p[0]), rep_r(rep_p[0]);
  // The parent must drop its write ends, or the reads below would never see end of file.
  for (int fd : {out_p[1], err_p[1], rep_p[1]})
    if (fd >= 0) ::close(fd);

  int exec_errno = 0;
  ssize_t rn;
  do {
    rn = ::read(rep_r.fd, &exec_errno, sizeof exec_errno);
  } while (rn < 0 && errno == EINTR);
  // A whole int means the exec failed and the child is exiting, so it is reaped here. A successful
  // exec closes the pipe and the read returns 0.
  if (rn == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProcessGroups::instance().remove(pid);
    outcome.start_error =
        std::string("could not start ") + spec.program + ": " + std::strerror(exec_errno);
    return outcome;
  }
  outcome.started = true;

  // read_into reads until the pipe is empty, so a blocking descriptor would hang it past the
  // deadline.
  for (int fd : {out_r.fd, err_r.fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Fd pidfd(pidfd_open(pid));

  bool out_open = out_r.fd >= 0, err_open = err_r.fd >= 0, exited = false;
  const auto deadline = start + limits.time_limit;
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    outcome.killed = true;
  };
  // The leader's exit alone does not end the loop: a descendant that still holds an output pipe
  // keeps it going until end of file or a limit.
  while (out_open || err_open || !exited) {
    if (outcome.out.truncated || outcome.err.truncated) {
      kill_group();
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      outcome.timed_out = true;
      kill_group();
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_open) fds[out_i = n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) fds[pid_i = n++] = {pidfd.fd, POLLIN, 0};
    // Rounded up so that poll does not wake just short of the deadline and spin: 2.4 ms left gives
    // 3.
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    if (pidfd.fd < 0 && !exited) wait_ms = std::min(wait_ms, 10);
    int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (out_i >= 0 && fds[out_i].revents)
      read_into(out_r.fd, outcome.out, limits.max_bytes, out_open);
    if (err_i >= 0 && fds[err_i].revents)
      read_into(err_r.fd, outcome.err, limits.max_bytes, err_open);
    if (!exited) {
      if (pid_i >= 0 ? fds[pid_i].revents != 0 : true) {
        siginfo_t info{};
        // WNOWAIT leaves the leader unreaped, so its pid cannot be reused while kill_group may
        // still signal it.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
          exited = true;
      }
    }
  }
  // A capture cut short gets the child killed even when it already ended.
  if ((outcome.out.truncated || outcome.err.truncated) && !outcome.killed) kill_group();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The leader is gone; anything it left in its group goes with it.
  ::kill(-pid, SIGKILL);
  ProcessGroups::instance().remove(pid);
  // A run that was killed here or ended by a signal has no exit code to report.
  if (!outcome.killed && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

struct ProcessGroups::State {
  mutable std::mutex mu;
  std::vector<pid_t> groups;
};

ProcessGroups::State& ProcessGroups::state() const {
  static State s;
  return s;
}

ProcessGroups& ProcessGroups::instance() {
  static ProcessGroups g;
  return g;
}

void ProcessGroups::add(pid_t pgid) {
  std::lock_guard lk(state().mu);
  state().groups.push_back(pgid);
}

void ProcessGroups::remove(pid_t pgid) {
  std::lock_guard lk(state().mu);
  std::erase(state().groups, pgid);
}

std::vector<pid_t> ProcessGroups::snapshot() const {
  std::lock_guard lk(state().mu);
  return state().groups;
}

// Sends SIGTERM to the listed groups, waits up to grace, then sends SIGKILL to the rest and
// returns how many needed it. It works on a copy of the list, so run_child can still remove
// finished groups during the wait.
std::size_t ProcessGroups::terminate_all(std::chrono::milliseconds grace) {
  auto alive = [this](pid_t g) {
    auto listed = snapshot();
    // A group that run_child has removed counts as gone, even if its number is in use again.
    if (std::find(listed.begin(), listed.end(), g) == listed.end()) return false;
    return ::kill(-g, 0) == 0;
  };
  auto groups = snapshot();
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    std::erase_if(groups, [&](pid_t g) { return !alive(g); });
    if (groups.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  return groups.size();
}

}  // namespace vorel::host
