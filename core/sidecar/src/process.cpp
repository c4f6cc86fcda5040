/*
 * Turns a launch request into a running child process and reports its output and its end.
 * build_launch_plan() settles program, arguments and environment; spawn_sidecar_process() starts
 * the child, opens the log, then starts three detached tasks: one reader per output pipe and one
 * watcher that reaps the child. The tasks and the SidecarProcess handles share one
 * SidecarProcessState through shared pointers. Waiters learn of progress through its two watches:
 * `exit` once the child is reaped, `output_finished` once both readers end.
 */
#include "vorel/sidecar/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log_file.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/sidecar/config.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::sidecar {

namespace fs = std::filesystem;

std::string SpawnError::text() const {
  switch (kind) {
    case Kind::InvalidPlugin:
      return "invalid plugin " + a;
    case Kind::NodeRuntimeMissing:
      return a + " is a Node script and no Node runtime is configured";
    case Kind::NodeRuntimeNotFound:
      return a + " is a Node script and the configured Node runtime " + b + " does not exist";
    case Kind::SpawnFailed:
      return "failed to spawn " + a + ": " + b;
  }
  return a;
}

// Looks at the last path part only, and case matters: "lib/server.mjs" counts, while "x.js/tool",
// "server.JS" and a bare ".js" do not.
bool is_node_script(std::string_view bin) {
  auto slash = bin.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? bin : bin.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot);
  return ext == ".js" || ext == ".cjs" || ext == ".mjs";
}

std::expected<LaunchPlan, SpawnError> build_launch_plan(const SupervisorConfig& config,
                                                        const LaunchRequest& request,
                                                        const EnvLookup& env) {
  auto version_dir =
      plugins::plugin_version_dir(config.plugins_root, request.plugin_id, request.plugin_version);
  if (!version_dir)
    return std::unexpected(
        SpawnError{SpawnError::Kind::InvalidPlugin, version_dir.error().detail, {}});
  // Parts of `bin` split at "/"; empty parts are skipped.
  fs::path exe = *version_dir;
  // Appending part by part keeps a leading "/" from replacing the version directory, as an
  // absolute path given to fs::path's operator/ would. "/bin//run" thus yields
  // version_dir/bin/run.
  const std::string& bin = request.executable.bin;
  std::size_t start = 0;
  while (start <= bin.size()) {
    auto slash = bin.find('/', start);
    std::string part =
        bin.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) exe /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string port_arg = plugins::effective_port_arg(request.executable);
  const std::string session_env = plugins::effective_session_env(request.executable);
  LaunchPlan plan;
  plan.working_dir = *version_dir;
  plan.env.emplace_back(session_env, request.session);
  if (is_node_script(bin)) {
    // Makes an Electron binary run as plain Node, so the configured runtime may be either. The
    // script then becomes the first argument, ahead of those from the manifest.
    plan.env.emplace_back("ELECTRON_RUN_AS_NODE", "1");
    if (!config.node_runtime)
      return std::unexpected(SpawnError{SpawnError::Kind::NodeRuntimeMissing, bin, {}});
    plan.program = *config.node_runtime;
    plan.args.push_back(exe.string());
  } else {
    plan.program = exe;
    // Tells whether the child would already have a non-empty value. The session variable is
    // checked against the request, because the plan has set it above and a second entry with that
    // name must not be added.
    auto already_set = [&](std::string_view name) {
      if (name == session_env) return !request.session.empty();
      auto v = env(name);
      return v && !v->empty();
    };
    // A value from the user's environment wins; otherwise the configured count is used, or 1 when
    // no thread_count function is given.
    if (!already_set("OMP_NUM_THREADS"))
      plan.env.emplace_back("OMP_NUM_THREADS",
                            std::to_string(config.thread_count ? config.thread_count() : 1u));
    // Asks OpenMP threads that wait for work to sleep rather than spin.
    if (!already_set("OMP_WAIT_POLICY")) plan.env.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
    if (request.cpu_fallback && !already_set("GGML_BACKEND"))
      plan.env.emplace_back("GGML_BACKEND", "CPU");
  }
  // The port pair comes last, after the manifest's own arguments: args ["-v"], a port argument
  // "--port" and port 4100 give "-v --port 4100".
  if (request.executable.args)
    plan.args.insert(plan.args.end(), request.executable.args->begin(),
                     request.executable.args->end());
  plan.args.push_back(port_arg);
  plan.args.push_back(std::to_string(request.port));
  return plan;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname() reads back. The
// socket is closed before returning so that the child can bind the port itself.
std::expected<std::uint16_t, std::string> pick_free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close(), which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Formats the current time in UTC. Milliseconds are cut, not rounded: 45,999,999 ns prints as
// ".045".
std::string now_rfc3339_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// ---- the log ------------------------------------------------------------

SidecarLog::~SidecarLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Both readers, the watcher and the launch banner write through here. The lock spans the whole
// loop and the rotation, so pieces do not mix and no one writes to a descriptor being swapped.
void SidecarLog::append(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  std::size_t done = 0;
  // write() may take only part of the bytes, so the loop goes on from `done`. EINTR is retried;
  // another failure drops the rest of this piece.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  // Rotation follows the write, so a piece is never split between two files and the old one may
  // end somewhat above the cap.
  if (size_ <= kRotateBytes) return;
  // Past the cap: the file becomes ".1" (replacing an older one) and a new
  // file starts; a failed rename keeps appending to the old one.
  fs::path older = path_;
  older += ".1";
  // After a failed rename size_ stays above the cap, so the next append tries again.
  if (::rename(path_.c_str(), older.c_str()) != 0) return;
  // A pipe put in the new log's place must not hold the writer.
  auto opened = storage::open_regular_file_for_writing(path_, storage::WriteStart::Append, 0600);
  // The old descriptor still refers to the renamed file, so output continues there.
  if (!opened) return;
  int fd = opened->release();
  ::close(fd_);
  // Swapped only once the new file is open, so fd_ stays usable on each path.
  fd_ = fd;
  size_ = 0;
}

void append_sidecar_log(const std::shared_ptr<SidecarLog>& log, std::string_view bytes) {
  if (log) log->append(bytes);
}

// ---- the process handle ---------------------------------------------------

struct SidecarProcessState {
  std::mutex mu;  // guards child, last_stage
  runtime::Child child;
  // The last stop whose signal was sent; watch_process() prefers it to the raw exit status.
  std::optional<StopStage> last_stage;
  // Written once before the tasks start, so it can be read without the lock.
  std::uint32_t pid = 0;
  // Empty until the child has been reaped, then set once.
  runtime::Watch<std::optional<SidecarExit>> exit{std::nullopt};
  runtime::Watch<bool> output_finished{false};
  std::atomic<int> readers_left{0};
  std::mutex tail_mu;
  // The last bytes of stderr only, at most kTailBytes, guarded by tail_mu.
  std::string tail;
};

namespace {

constexpr std::size_t kTailBytes = 4096;

// Replaces undecodable bytes with U+FFFD. The tail is cut at a byte position, so it can begin in
// the middle of a character.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = json::decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.size));
    else
      json::append_utf8(out, 0xFFFD);
    i += c.size;
  }
  return out;
}
constexpr std::size_t kChunk = 8192;

std::string exit_text(const SidecarExit& e) {
  return "=== exit code=" + (e.code ? std::to_string(*e.code) : std::string("null")) +
         " signal=" + e.signal.value_or("null") + " @ " + now_rfc3339_millis() + " ===\n";
}

void reader_done(const std::shared_ptr<SidecarProcessState>& s) {
  // fetch_sub returns the count before the decrement, so the reader that sees 1 is the last one.
  if (s->readers_left.fetch_sub(1) == 1) s->output_finished.set(true);
}

asio::awaitable<void> pump_output(std::shared_ptr<SidecarProcessState> s, int fd,
                                  std::shared_ptr<SidecarLog> log, bool keep_tail) {
  try {
    // Takes ownership of fd and closes it when the try block is left.
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
    std::vector<char> buf(kChunk);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await pipe.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      // End of file also arrives as an error code. A pipe ends only when all holders of its write
      // end have closed it, so a helper process left by the child can keep this loop running after
      // the child's exit.
      if (ec || n == 0) break;
      if (keep_tail) {
        std::lock_guard lk(s->tail_mu);
        s->tail.append(buf.data(), n);
        // Drops the oldest bytes: 4000 kept plus 500 new make 4500, so the first 404 go.
        if (s->tail.size() > kTailBytes) s->tail.erase(0, s->tail.size() - kTailBytes);
      }
      append_sidecar_log(log, std::string_view(buf.data(), n));
    }
  } catch (...) {
  }
  // Outside the try block, so an exception in the loop still counts this reader as finished and
  // does not leave waiters hanging.
  reader_done(s);
}

asio::awaitable<void> watch_process(std::shared_ptr<SidecarProcessState> s,
                                    std::shared_ptr<SidecarLog> log) {
  std::optional<runtime::ExitStatus> status;
  try {
    int dup = -1;
    {
      std::lock_guard lk(s->mu);
      // Duplicated because the stream descriptor below closes what it is given, while the child
      // keeps using its own pidfd.
      if (s->child.pidfd() >= 0) dup = ::fcntl(s->child.pidfd(), F_DUPFD_CLOEXEC, 0);
    }
    if (dup >= 0) {
      asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, dup);
      for (;;) {
        {
          std::lock_guard lk(s->mu);
          // Checked before each wait, since the process may have ended already. The lock is
          // released before the co_await, so request_stop() can get in while this task sleeps.
          status = s->child.try_wait();
        }
        if (status) break;
        boost::system::error_code ec;
        // A pidfd becomes readable when its process ends; the next pass then reaps it.
        co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::interrupted) break;
      }
    }
  } catch (...) {
  }
  SidecarExit rec;
  {
    std::lock_guard lk(s->mu);
    // Covers a missing pidfd and a failed wait: the child is reaped here with a wait on the child
    // itself.
    if (!status) status = s->child.wait();
    // A stop sent by request_stop() decides the record: a process that answers SIGTERM by exiting
    // with code 0 is recorded as signal "SIGTERM" with no code.
    if (s->last_stage)
      rec.signal = *s->last_stage == StopStage::Terminate ? "SIGTERM" : "SIGKILL";
    else if (status->code)
      rec.code = *status->code;
    else if (status->signal)
      rec.signal = runtime::signal_name(*status->signal);
  }
  // Written before the watch is set, so whoever wakes on the exit finds its line already passed to
  // the log.
  append_sidecar_log(log, exit_text(rec));
  s->exit.set(rec);
}

}  // namespace

std::uint32_t SidecarProcess::pid() const {
  return s_->pid;
}

std::int32_t SidecarProcess::process_group() const {
  // Relies on the child leading its own process group, whose id is then its pid.
  return static_cast<std::int32_t>(s_->pid);
}

std::optional<SidecarExit> SidecarProcess::current_exit() const {
  return s_->exit.get();
}

asio::awaitable<SidecarExit> SidecarProcess::wait_exit() const {
  // The local copy keeps the state alive while suspended, even if the handle is destroyed.
  auto s = s_;
  auto rec = co_await s->exit.wait_until(
      [](const std::optional<SidecarExit>& e) { return e.has_value(); });
  co_return *rec;
}

asio::awaitable<std::optional<SidecarExit>> SidecarProcess::wait_exit_for(
    std::chrono::milliseconds limit) const {
  // On time-out only the waiting is given up; the process runs on and nothing is returned.
  auto r = co_await runtime::with_timeout(wait_exit(), limit);
  if (!r) co_return std::nullopt;
  co_return *r;
}

void SidecarProcess::request_stop(StopStage stage) const {
  // The watcher reaps under this same lock. Once the check below passes, the pid cannot be freed
  // and reused before the signal goes out.
  std::lock_guard lk(s_->mu);
  if (s_->child.reaped()) return;
  // A process that has ended already (not yet reaped) keeps its own record.
  siginfo_t info{};
  // WNOWAIT leaves the ended process for the watcher to reap. waitid() also returns 0 when nothing
  // has ended, so si_pid, zeroed beforehand, tells the two cases apart.
  if (s_->child.pidfd() >= 0 &&
      ::waitid(P_PIDFD, static_cast<id_t>(s_->child.pidfd()), &info, WEXITED | WNOHANG | WNOWAIT) ==
          0 &&
      info.si_pid != 0)
    return;
  // Recorded only when the signal was sent. A later Kill replaces an earlier Terminate, so the
  // record then says SIGKILL.
  if (s_->child.signal_group(stage == StopStage::Terminate ? SIGTERM : SIGKILL))
    s_->last_stage = stage;
}

asio::awaitable<void> SidecarProcess::wait_output_finished(std::chrono::milliseconds limit) const {
  auto s = s_;
  // The result is dropped: callers cannot tell finished output from a time-out.
  co_await runtime::with_timeout(s->output_finished.wait_until([](bool b) { return b; }), limit);
}

std::string SidecarProcess::read_output_tail() const {
  std::string copy;
  {
    // Held only for the copy, so decoding does not hold up the stderr reader.
    std::lock_guard lk(s_->tail_mu);
    copy = s_->tail;
  }
  return utf8_lossy(copy);
}

asio::awaitable<std::expected<SidecarProcess, SpawnError>> spawn_sidecar_process(
    const LaunchRequest& request, const SupervisorConfig& config, const LogSteps& log_steps) {
  auto plan =
      build_launch_plan(config, request, [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        // A value that is not valid UTF-8 counts as unset, so the plan supplies its own default.
        if (!v || !json::is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
      });
  if (!plan) co_return std::unexpected(plan.error());
  runtime::ProcessSpec spec{
      plan->program.string(), plan->args, plan->working_dir, plan->env, true, true};
  auto child = co_await runtime::async_spawn_child(std::move(spec));
  if (!child) {
    // For a Node script the program started is the runtime, so ENOENT is reported as a missing
    // runtime, naming both script and runtime path.
    const bool node = is_node_script(request.executable.bin);
    if (node && child.error().error_number == ENOENT)
      co_return std::unexpected(SpawnError{SpawnError::Kind::NodeRuntimeNotFound,
                                           request.executable.bin, plan->program.string()});
    co_return std::unexpected(
        SpawnError{SpawnError::Kind::SpawnFailed, plan->program.string(), child.error().text()});
  }
  auto s = std::make_shared<SidecarProcessState>();
  s->pid = static_cast<std::uint32_t>(child->pid());
  // The pipe ends are taken out before the child moves into the shared state; each reader will own
  // one.
  int out_fd = child->release_stdout();
  int err_fd = child->release_stderr();
  s->child = std::move(*child);
  std::shared_ptr<SidecarLog> log;
  // Until the readers start, the two raw descriptors have no owner, so an exception here has to
  // close them by hand.
  try {
    // The child is already running; what it prints meanwhile waits in the pipes, so the banner
    // comes ahead of its output.
    if (log_steps) log = co_await log_steps(*plan);
  } catch (...) {
    ::close(out_fd);
    ::close(err_fd);
    throw;  // an abandoned launch: the handle's end kills the group
  }
  auto ex = co_await asio::this_coro::executor;
  // Set before either reader starts, or one that finishes at once would miscount and
  // output_finished might not be set correctly.
  s->readers_left = 2;
  asio::co_spawn(ex, pump_output(s, out_fd, log, false), asio::detached);
  asio::co_spawn(ex, pump_output(s, err_fd, log, true), asio::detached);
  asio::co_spawn(ex, watch_process(s, log), asio::detached);
  co_return SidecarProcess(std::move(s));
}

}  // namespace vorel::sidecar
