/*
 * Starts child programs in process groups of their own, collects their output and exit status, and
 * sees to it that the groups end with this process. Forks go through one permanent thread, reached
 * by blocking on a future or by posting a completion back to a coroutine's executor. A started
 * child is entered in a registry, which passes each change over a pipe to a small reaper process
 * forked beforehand; when that pipe closes, the reaper kills the groups still listed. The owning
 * object takes a child off the list once it has collected its exit status, and kills and waits for
 * a child it still holds when destroyed.
 */
#include "vorel/runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace vorel::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Answers -1 when the kernel refuses, for instance because it lacks the call. The waits then go by
// pid, and run_child polls on a short timer.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Resetting to -1 makes a second close harmless; by then the kernel may have given the same number
// to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The thread that does every fork. It is never joined: it must outlive every
// child, and the process ends it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = made_ = new Spawner();  // never destroyed: children die with its thread
    return *s;
  }

  // The spawner when one was made, without making it.
  static Spawner* if_made() { return made_.load(); }

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  bool on_spawner_thread() const { return std::this_thread::get_id() == id_; }

 private:
  Spawner() {
    // The death signal a child asks for in child_body is tied to the thread that forked it, not to
    // the whole process. A fork from a short-lived thread would have its child killed when that
    // thread returned.
    std::thread t([this] { loop(); });
    id_ = t.get_id();
    t.detach();
  }

  void loop() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the mutex released, so other threads can queue jobs while a fork is under way.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::thread::id id_;
  static inline std::atomic<Spawner*> made_ = nullptr;
};

// Runs `f` on the spawner thread and blocks until it has a result, or rethrows what it threw. On
// the spawner thread itself it calls `f` directly: the job of async_spawn_child gets here through
// spawn_child, and queueing there would wait for a job that cannot start until the current one
// returns.
template <class F>
auto on_spawner(F f) -> decltype(f()) {
  if (Spawner::instance().on_spawner_thread()) return f();
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto fut = task.get_future();
  Spawner::instance().post([&task] { task(); });
  return fut.get();
}

// ---- orphan reaper ----------------------------------------------------

constexpr int kReaperSlots = 8192;
// A fixed array, because the reaper may not allocate after the fork. Groups beyond its size are
// not recorded.
pid_t g_reaper_groups[kReaperSlots];  // the reaper's own copy after fork
int g_reaper_write = -1;              // guarded by the registry mutex
std::once_flag g_reaper_once;

// Runs in the reaper between fork and its end: async-signal-safe calls only.
[[noreturn]] void reaper_body(int read_fd) {
  ::setpgid(0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Handlers inherited from the parent must not run here. The terminating signals are then
  // ignored, so that a signal meant to stop the program does not take the reaper away before it
  // has done its work. The calls for SIGKILL and SIGSTOP fail, which changes nothing.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigaction(SIGINT, &ign, nullptr);
  ::sigaction(SIGTERM, &ign, nullptr);
  ::sigaction(SIGHUP, &ign, nullptr);
  ::sigaction(SIGPIPE, &ign, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // /dev/null: the kernel's own device, which never waits.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Descriptor 3 becomes the one pipe end the reaper keeps, so closing from 4 upwards also drops
  // its inherited copy of the write end. With that copy open, the read below would never see end
  // of file.
  if (read_fd != 3) {
    ::dup2(read_fd, 3);
    read_fd = 3;
  }
  ::fcntl(read_fd, F_SETFD, 0);
  // Nothing else stays open: no profile lock, no listener, no pipe end.
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  int count = 0;
  for (int i = 0; i < kReaperSlots; ++i) g_reaper_groups[i] = 0;
  for (;;) {
    // A positive number adds a group and a negative one removes it: 4321 lists group 4321, -4321
    // strikes it off. Writes this small are atomic on a pipe, so messages arrive whole.
    int32_t msg = 0;
    ssize_t n = ::read(read_fd, &msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof msg)) break;  // end of file: the parent is gone
    if (msg > 0) {
      if (count < kReaperSlots) g_reaper_groups[count++] = msg;
    } else if (msg < 0) {
      for (int i = 0; i < count; ++i)
        if (g_reaper_groups[i] == -msg) {
          // The order of the table does not matter, so the last entry fills the gap: from {10, 20,
          // 30}, removing 10 leaves {30, 20}.
          g_reaper_groups[i] = g_reaper_groups[--count];
          break;
        }
    }
  }
  // A negative pid addresses the whole group, so descendants that stayed in it die too.
  for (int i = 0; i < count; ++i) ::kill(-g_reaper_groups[i], SIGKILL);
  ::_exit(0);
}

// Returns once the reaper has closed its copies of this process's files.
// Until then it holds them all, the profile lock and the listeners among
// them, and a program that ended in that window would leave them held: the
// next start would find its profile in use.
void fork_reaper() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  // Its write end lives only in the reaper, above the descriptors the reaper
  // keeps, so end-of-file here means the reaper's closing is done.
  int closed[2];
  if (::pipe2(closed, O_CLOEXEC) != 0) closed[0] = closed[1] = -1;
  // Numbers 0 to 3 are overwritten one by one in the reaper before its bulk close. A write end
  // sitting there would vanish early, and the parent would stop waiting while other files were
  // still held.
  if (closed[1] >= 0 && closed[1] < 4) {
    int high = ::fcntl(closed[1], F_DUPFD_CLOEXEC, 4);
    ::close(closed[1]);
    closed[1] = high;
  }
  pid_t pid = ::fork();
  // Without a reaper the program carries on: g_reaper_write stays -1 and tell_reaper does nothing.
  // The once_flag counts this as done, so no second attempt follows.
  if (pid < 0) {
    for (int fd : {p[0], p[1], closed[0], closed[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  if (pid == 0) reaper_body(p[0]);
  ::close(p[0]);
  g_reaper_write = p[1];
  // The parent's own copy has to go before the read, which otherwise would wait for an end of file
  // that cannot come. Nothing is ever written to this pipe; read answers 0 once the reaper has
  // closed its end.
  if (closed[1] >= 0) ::close(closed[1]);
  if (closed[0] >= 0) {
    char byte;
    while (::read(closed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(closed[0]);
  }
}

void tell_reaper(int32_t msg) {
  if (g_reaper_write < 0) return;
  ssize_t n;
  do {
    n = ::write(g_reaper_write, &msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
}

// ---- the child side of a fork ----------------------------------------

struct ForkPlan {
  // Both arrays point into strings owned by fork_child and end in a null pointer, as execve
  // requires.
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_body(const ForkPlan& plan, int out_w, int err_w, int report_w,
                             pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before the prctl above took effect, no death signal will follow. The child
  // has then been given a new parent, which this comparison shows.
  if (::getppid() != parent) ::_exit(127);
  // exec resets caught signals by itself, but passes on ignored ones and the blocked mask. Without
  // this the new program would start with the host's settings.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // /dev/null: the kernel's own device, which never waits.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) goto fail;
  if (::dup2(null_fd, 0) < 0) goto fail;
  // Copies made by dup2 are not close-on-exec, so these three survive into the program, while the
  // original pipe ends do not.
  if (::dup2(out_w >= 0 ? out_w : null_fd, 1) < 0) goto fail;
  if (::dup2(err_w >= 0 ? err_w : null_fd, 2) < 0) goto fail;
  // The report pipe is close-on-exec: keep it until exec succeeds.
  if (report_w != 3) {
    if (::dup2(report_w, 3) < 0) goto fail;
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  if (plan.cwd && ::chdir(plan.cwd) != 0) goto fail;
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
// Also reached by falling through, since execve returns only when it failed. The errno sent here
// is how fork_child tells a failed start from a successful one.
fail : {
  int e = errno;
  (void)!::write(3, &e, sizeof e);
  ::_exit(127);
}
}

// Bare numbers without cleanup: whoever receives them must reap the pid and close the descriptors.
// spawn_child hands them to a Child for that.
struct RawChild {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;
  int err = -1;
};

std::expected<RawChild, SpawnFailure> fork_child(const ProcessSpec& spec) {
  // The reaper must exist before the first child is registered, or the message about that child
  // would have nowhere to go.
  std::call_once(g_reaper_once, [] { fork_reaper(); });
  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> argv_store;
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
  // An entry in the spec replaces the inherited variable. The test for '=' right after the name
  // keeps longer names apart: setting PATH drops "PATH=/bin" but leaves "PATHEXT=x", where an 'E'
  // follows. If the spec names a variable twice, the later value stays.
  for (const auto& [name, value] : spec.env) {
    std::erase_if(env_store, [&](const std::string& kv) {
      return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
             kv[name.size()] == '=';
    });
    env_store.push_back(name + "=" + value);
  }
  std::string cwd_store = spec.working_dir ? spec.working_dir->string() : std::string();
  ForkPlan plan;
  // Pointers are taken only now that both stores are complete; a further push_back could move the
  // strings and leave the pointers dangling.
  for (auto& a : argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.cwd = spec.working_dir ? cwd_store.c_str() : nullptr;

  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, rep_p[2] = {-1, -1};
  // Takes errno as an argument, so its value is fixed before the closes below can change it.
  auto fail = [&](int err) -> std::expected<RawChild, SpawnFailure> {
    for (int* fd : {&out_p[0], &out_p[1], &err_p[0], &err_p[1], &rep_p[0], &rep_p[1]})
      close_fd(*fd);
    return std::unexpected(SpawnFailure{err});
  };
  if (spec.pipe_stdout && ::pipe2(out_p, O_CLOEXEC) != 0) return fail(errno);
  if (spec.pipe_stderr && ::pipe2(err_p, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(rep_p, O_CLOEXEC) != 0) return fail(errno);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) child_body(plan, out_p[1], err_p[1], rep_p[1], parent);

  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  // Registered before the exec is confirmed, so the reaper already knows the group if this process
  // dies during the wait below.
  ProcessGroups::instance().add(pid);
  close_fd(out_p[1]);
  close_fd(err_p[1]);
  // While the parent held a write end, the read below could not reach end of file. A successful
  // exec closes the child's copy and the read gives 0 bytes; a failure delivers a whole errno.
  close_fd(rep_p[1]);

  int exec_errno = 0;
  ssize_t rn;
  do {
    rn = ::read(rep_p[0], &exec_errno, sizeof exec_errno);
  } while (rn < 0 && errno == EINTR);
  close_fd(rep_p[0]);
  if (rn == static_cast<ssize_t>(sizeof exec_errno)) {
    // No Child will be made for this pid, so it is reaped and taken off the registry here.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProcessGroups::instance().remove(pid);
    close_fd(out_p[0]);
    close_fd(err_p[0]);
    return std::unexpected(SpawnFailure{exec_errno});
  }
  RawChild raw{pid, pidfd_open(pid), out_p[0], err_p[0]};
  return raw;
}

}  // namespace

std::string SpawnFailure::text() const {
  return std::strerror(error_number);
}

// The library's abbreviation comes without its prefix: 9 gives "KILL" and so "SIGKILL". A number
// that has none, such as 64, becomes "SIG64".
std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(signal);
}

// ---- Child ------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(std::move(o.status_)) {}

// Destroying the old value first kills and waits for a child it still owns, so an assignment can
// block. The source is left marked as reaped, and its destructor signals nobody.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (!reaped_) {
    // The kill comes first; otherwise the wait would last as long as the program chose to run.
    signal_group(SIGKILL);
    wait();
  }
  close_all();
}

void Child::close_all() {
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool Child::signal_group(int sig) {
  // After reaping, the number may belong to another process. A pid of 0 would turn the call into a
  // signal to the caller's own group.
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(-pid_, sig) == 0;
}

// Turns waitid's answer into a status and ends the ownership. `status` is an exit code when `how`
// is CLD_EXITED and a signal number otherwise: exit(3) sets code 3, a SIGKILL sets signal 9.
// Taking the group off the registry keeps the reaper from later killing a stranger that was given
// the same number.
ExitStatus Child::finish(int how, int status) {
  ExitStatus st;
  if (how == CLD_EXITED)
    st.code = status;
  else
    st.signal = status;
  reaped_ = true;
  // The leader is gone; whatever it left in its group goes with it.
  ::kill(-pid_, SIGKILL);
  ProcessGroups::instance().remove(pid_);
  close_fd(pidfd_);
  status_ = st;
  return st;
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  siginfo_t info{};
  int r;
  do {
    r = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return finish(CLD_KILLED, SIGKILL);  // nothing left to wait for
  // With WNOHANG, a child that is still running also gives success, told apart only by si_pid
  // staying 0.
  if (info.si_pid == 0) return std::nullopt;
  return finish(info.si_code, info.si_status);
}

ExitStatus Child::wait() {
  // A child that was moved away while running counts as reaped but has no status, hence the empty
  // fallback.
  if (reaped_) return status_.value_or(ExitStatus{});
  siginfo_t info{};
  int r;
  do {
    r = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return finish(CLD_KILLED, SIGKILL);
  return finish(info.si_code, info.si_status);
}

// Asks if_made() first, so a program that never spawned anything does not start the thread just to
// drain it.
void wait_for_handed_spawns() {
  // The thread runs its jobs in order: once an empty one has run, so has
  // every job handed to it before.
  if (Spawner::if_made()) on_spawner([] {});
}

// Blocks the caller until the program has been started or has failed to, which is why `spec` can
// be captured by reference.
std::expected<Child, SpawnFailure> spawn_child(const ProcessSpec& spec) {
  auto raw = on_spawner([&] { return fork_child(spec); });
  if (!raw) return std::unexpected(raw.error());
  Child c;
  c.pid_ = raw->pid;
  c.pidfd_ = raw->pidfd;
  c.out_fd_ = raw->out;
  c.err_fd_ = raw->err;
  c.reaped_ = false;
  return c;
}

namespace {

struct SpawnInitiation {
  template <class Handler>
  void operator()(Handler handler, ProcessSpec spec) const {
    // Tracked work keeps the handler's context from running dry while the fork happens on another
    // thread.
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    Spawner::instance().post(
        [spec = std::move(spec), handler = std::move(handler), home]() mutable {
          // Already on the spawner thread, so this forks in place. If the posted completion is
          // dropped unrun, the last reference destroys the Child, which kills the process.
          auto result = std::make_shared<std::expected<Child, SpawnFailure>>(spawn_child(spec));
          asio::post(home, [handler = std::move(handler), result]() mutable {
            std::move(handler)(std::move(*result));
          });
        });
  }
};

}  // namespace

asio::awaitable<std::expected<Child, SpawnFailure>> async_spawn_child(ProcessSpec spec) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::expected<Child, SpawnFailure>)>(
      SpawnInitiation{}, asio::use_awaitable, std::move(spec));
}

asio::awaitable<ExitStatus> async_wait_exit(Child& child) {
  if (auto done = child.try_wait()) co_return *done;
  if (child.pidfd() >= 0) {
    // The stream_descriptor closes what it is given, and the Child closes its own pidfd, so each
    // needs a separate descriptor.
    int dup = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, dup);
      for (;;) {
        boost::system::error_code ec;
        co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
        // A pidfd turns readable when its process ends. The status is asked for before `ec` is
        // looked at, so an exit is reported even if the wait gave an error.
        if (auto done = child.try_wait()) co_return *done;
        if (ec && ec != asio::error::interrupted) break;
      }
    }
  }
  co_return child.wait();
}

// Shares its once_flag with fork_child: whichever comes first forks the reaper, and the other
// finds it done.
void start_orphan_reaper() {
  on_spawner([] {
    std::call_once(g_reaper_once, [] { fork_reaper(); });
    return 0;
  });
}

// ---- run_child --------------------------------------------------------

namespace {

// Drains `fd` until it would block, so the descriptor must be non-blocking. Bytes past the cap are
// read and thrown away.
void read_into(int fd, Capture& cap, std::size_t max_bytes, bool& open) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // One byte past the cap tells a cut stream; the largest cap has no
      // byte past it, and max_bytes + 1 would wrap to 0 and keep nothing.
      const std::size_t keep =
          max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
      // With max_bytes 10, keep is 11. Holding 8 bytes leaves room for 3, so a read of 100 brings
      // the total to 11, which is cut back to 10 and marked truncated. A stream of exactly 10
      // bytes is not marked.
      std::size_t room = keep - std::min(cap.bytes.size(), keep);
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

// Runs a program to its end under a time and an output limit. The loop goes on until both captured
// pipes have closed and the child has exited, so a descendant holding a pipe open keeps it going
// up to the deadline. The clock starts before the spawn, which therefore counts towards the limit.
ChildOutcome run_child(const ChildSpec& spec, const ChildLimits& limits) {
  ChildOutcome outcome;
  const auto start = Clock::now();
  auto spawned = spawn_child(ProcessSpec{
      spec.program, spec.args, std::nullopt, {}, spec.capture_stdout, spec.capture_stderr});
  if (!spawned) {
    outcome.start_error = "could not start " + spec.program + ": " + spawned.error().text();
    return outcome;
  }
  outcome.started = true;
  Child child = std::move(*spawned);
  int out_fd = child.release_stdout(), err_fd = child.release_stderr();
  for (int fd : {out_fd, err_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  bool out_open = out_fd >= 0, err_open = err_fd >= 0, exited = false;
  const auto deadline = start + limits.time_limit;
  auto kill_group = [&] {
    child.signal_group(SIGKILL);
    outcome.killed = true;
  };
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
    if (out_open) fds[out_i = n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err_fd, POLLIN, 0};
    if (!exited && child.pidfd() >= 0) fds[pid_i = n++] = {child.pidfd(), POLLIN, 0};
    // The cast rounds down, so the extra millisecond keeps poll from spinning: with 0.4 ms left it
    // waits 1 ms instead of 0.
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    // Without a pidfd nothing wakes poll when the child exits, so it is checked at least every 10
    // ms.
    if (child.pidfd() < 0 && !exited) wait_ms = std::min(wait_ms, 10);
    int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (out_i >= 0 && fds[out_i].revents)
      read_into(out_fd, outcome.out, limits.max_bytes, out_open);
    if (err_i >= 0 && fds[err_i].revents)
      read_into(err_fd, outcome.err, limits.max_bytes, err_open);
    if (!exited && (pid_i < 0 || fds[pid_i].revents != 0)) {
      // WNOWAIT only looks: the child stays unreaped, its pid cannot be reused, and child.wait()
      // below still collects the status.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid == child.pid())
        exited = true;
    }
  }
  // A capture cut short gets the child killed even when it already ended.
  if ((outcome.out.truncated || outcome.err.truncated) && !outcome.killed) kill_group();
  // Closed before the wait, so a child that is still writing gets an error instead of blocking on
  // a full pipe.
  close_fd(out_fd);
  close_fd(err_fd);
  ExitStatus st = child.wait();
  // Stays unset for a child killed here and for one that died from a signal.
  if (!outcome.killed && st.code) outcome.exit_code = st.code;
  return outcome;
}

// ---- ProcessGroups ----------------------------------------------------

struct ProcessGroups::State {
  mutable std::mutex mu;
  std::vector<pid_t> groups;
};

ProcessGroups::State& ProcessGroups::state() const {
  static State* s = new State();  // used by the spawner thread until the end
  return *s;
}

ProcessGroups& ProcessGroups::instance() {
  static ProcessGroups g;
  return g;
}

void ProcessGroups::add(pid_t pgid) {
  std::lock_guard lk(state().mu);
  state().groups.push_back(pgid);
  // Sent while the lock is held, so the reaper sees additions and removals in the same order as
  // the registry.
  tell_reaper(static_cast<int32_t>(pgid));
}

void ProcessGroups::remove(pid_t pgid) {
  std::lock_guard lk(state().mu);
  // Removing a group that is not listed sends nothing.
  if (std::erase(state().groups, pgid) > 0) tell_reaper(-static_cast<int32_t>(pgid));
}

std::vector<pid_t> ProcessGroups::snapshot() const {
  std::lock_guard lk(state().mu);
  return state().groups;
}

// Asks the listed groups to end with SIGTERM, checks every 10 ms until `grace` has passed, then
// kills the rest. Returns how many needed that: with three groups of which one ignores SIGTERM, 1.
// It reaps nothing itself, and an ended leader nobody has collected still counts as alive, so the
// children's owners must go on waiting for them meanwhile.
std::size_t ProcessGroups::terminate_all(std::chrono::milliseconds grace) {
  auto alive = [this](pid_t g) {
    auto listed = snapshot();
    // The registry is asked first, because the number of a group that was removed may already
    // belong to another.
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

}  // namespace vorel::runtime
