#include "vorel/hardware/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "vorel/json/utf8.hpp"
#include "vorel/runtime/process.hpp"

namespace vorel::hardware {

namespace asio = boost::asio;

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Shared between the run and its deadline timer: the timer may fire on
// another runtime thread, and must never signal a group that was reaped
// (its id could belong to somebody else by then).
struct RunGuard {
  std::mutex mutex;
  pid_t pgid = -1;
  bool reaped = false;
  bool expired = false;
};

}  // namespace

std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    json::Utf8Char c = json::decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.size));
    else
      json::append_utf8(out, 0xFFFD);
    i += c.size;
  }
  return out;
}

asio::awaitable<std::optional<std::string>> ProcessCommandRunner::run_probe_command(
    std::string program, std::vector<std::string> args) {
  const auto started_at = std::chrono::steady_clock::now();
  auto resolved = resolve_program(program);
  if (!resolved) co_return std::nullopt;

  runtime::ProcessSpec spec;
  spec.program = *resolved;
  spec.args = std::move(args);
  spec.pipe_stdout = true;
  spec.pipe_stderr = false;
  auto spawned = co_await runtime::async_spawn_child(std::move(spec));
  if (!spawned) co_return std::nullopt;
  // Dropping the child before it was reaped kills its group and reaps it:
  // that covers the cap, a failed read and an abandoned run.
  runtime::Child child = std::move(*spawned);
  const int out_fd = child.release_stdout();
  if (out_fd < 0) co_return std::nullopt;

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, out_fd);

  auto guard = std::make_shared<RunGuard>();
  guard->pgid = child.pid();
  // Closes the guard before the child is dropped (and reaped) on any way
  // out, so a timer that already fired never signals a reused id.
  struct Seal {
    std::shared_ptr<RunGuard> g;
    ~Seal() {
      std::lock_guard lock(g->mutex);
      g->reaped = true;
    }
  } seal{guard};
  asio::steady_timer timer(ex);
  timer.expires_at(started_at + timeout_);
  timer.async_wait([guard](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the run ended first
    std::lock_guard lock(guard->mutex);
    guard->expired = true;
    if (!guard->reaped && guard->pgid > 0) ::kill(-guard->pgid, SIGKILL);
  });
  // The timer's kill ends the read (end of file) and the wait below.
  auto expired = [&] {
    std::lock_guard lock(guard->mutex);
    return guard->expired;
  };

  const std::uint64_t cap = max_output_bytes_ + 1;
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - out.size()));
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf.data(), want),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf.data(), n);
    if (out.size() > max_output_bytes_) {
      timer.cancel();
      co_return std::nullopt;
    }
    if (ec == asio::error::eof) break;
    // Cancelled by the caller: the run is abandoned, not finished without output.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::interrupted || ec == asio::error::try_again) continue;
    if (ec) {
      timer.cancel();
      co_return std::nullopt;
    }
  }
  pipe.close();

  // Wait for the exit through a copy of the process descriptor.
  std::optional<runtime::ExitStatus> status;
  const int pidfd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (pidfd < 0) {
    timer.cancel();
    co_return std::nullopt;
  }
  asio::posix::stream_descriptor exit_fd(ex, pidfd);
  for (;;) {
    {
      std::lock_guard lock(guard->mutex);
      status = child.try_wait();
      if (status) guard->reaped = true;
    }
    if (status) break;
    boost::system::error_code ec;
    co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec && ec != asio::error::interrupted) {
      timer.cancel();
      co_return std::nullopt;
    }
  }
  timer.cancel();
  if (expired() || std::chrono::steady_clock::now() > started_at + timeout_) co_return std::nullopt;
  if (!status->code || *status->code != 0) co_return std::nullopt;
  co_return utf8_lossy(out);
}

}  // namespace vorel::hardware
