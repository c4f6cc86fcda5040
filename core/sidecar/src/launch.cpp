/*
 * Starts one sidecar process and hands it back only once the health wait reports it healthy on its
 * loopback port. launch_sidecar_instance() picks a port and a session value, spawns the process
 * with a callback that opens the log and writes a banner, then waits for health, exit or time-out.
 * Failures come back as a LaunchError, whose kind decides which fields are filled and how text()
 * words them. From the spawn on, a guard owns the decision to kill the process, and only the
 * healthy path releases it.
 */
#include "vorel/sidecar/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log_file.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/sidecar/config.hpp"
#include "vorel/sidecar/health.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/hex.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::sidecar {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLaunchLogTarget = "vorel_core::sidecar::launch";

// `fill` sets just the fields that belong to the kind; the others keep their defaults.
template <class F>
LaunchError make_error(LaunchError::Kind kind, F fill) {
  LaunchError e;
  e.kind = kind;
  fill(e);
  return e;
}

void warn_log_not_opened(const std::string& id, const std::string& error) {
  storage::log_warn(kLaunchLogTarget, "sidecar log could not be opened", {{"id", id}, {"error", error}});
}

std::string opt_text(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "null";
}
}  // namespace

std::string LaunchError::text() const {
  switch (kind) {
    case Kind::NoExecutable:
      return id + " has no executable to launch";
    case Kind::NoFreePort:
      return "no free port: " + error;
    case Kind::Spawn:
      return spawn ? spawn->text() : error;
    case Kind::HealthTimeout:
      return "sidecar health timeout after " + std::to_string(timeout_ms) + "ms: " + last_error;
    case Kind::ExitedBeforeHealthy:
      // Both parts are printed even when absent: an exit with code 1 and no signal reads "(code=1
      // signal=null)".
      return "sidecar exited before healthy (code=" + opt_text(code) +
             " signal=" + signal.value_or("null") + ")";
  }
  return error;
}

std::string new_session_value() {
  // 24 random bytes become 48 hex characters, which need no escaping in an environment variable or
  // a header.
  return storage::hex_encode(storage::random_bytes(24));
}

// Replaces each character outside ASCII letters, digits, "-", "." and "_" with one "_", whatever
// its byte length: "a/é" becomes "a__". No "/" survives, so the id cannot add a directory to the
// log path. Different ids can map to the same name.
std::string sanitize_log_name(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    auto c = json::decode_utf8(id, i);
    unsigned char b = static_cast<unsigned char>(id[i]);
    bool keep = c.size == 1 && ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_');
    out += keep ? static_cast<char>(b) : '_';
    i += c.size;
  }
  return out;
}

std::expected<std::shared_ptr<SidecarLog>, std::string> open_sidecar_log(const fs::path& logs_dir,
                                                                         std::string_view id) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path file = logs_dir / ("sidecar-" + sanitize_log_name(id) + ".log");
  struct stat st {};
  // A log already past the cap is moved aside before opening. A missing file fails the stat and
  // skips this, and a file of exactly kRotateBytes stays. If the rename fails, the launch appends
  // to the large file.
  if (::stat(file.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > SidecarLog::kRotateBytes) {
    fs::path older = file;
    older += ".1";
    ::rename(file.c_str(), older.c_str());
  }
  // A pipe in the log's place must not hold the launch.
  auto opened = storage::open_regular_file_for_writing(file, storage::WriteStart::Append, 0600);
  if (!opened) return std::unexpected(opened.error().text());
  // The descriptor passes to SidecarLog, whose destructor closes it.
  int fd = opened->release();
  // Counting starts at the existing length, because the file is opened for appending and earlier
  // launches count towards the cap.
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::make_shared<SidecarLog>(file, fd, size);
}

std::string launch_banner(const std::string& time, const std::string& bin, const LaunchPlan& plan,
                          std::uint16_t port, bool cpu_fallback) {
  std::string args;
  for (const auto& a : plan.args) {
    if (!args.empty()) args += ' ';
    args += a;
  }
  // The leading newline puts the banner on its own line even if the last output ended without one.
  // Only arguments are printed; the session value travels in plan.env and stays out.
  return "\n=== launch " + time + " :: " + bin + " " + args + " (port " + std::to_string(port) +
         ")" + (cpu_fallback ? " [cpu fallback]" : "") + " ===\n";
}

asio::awaitable<std::expected<SidecarInstance, LaunchError>> launch_sidecar_instance(
    const SupervisorConfig& config, const plugins::SidecarManifest& manifest, bool cpu_fallback) {
  if (!manifest.executable)
    co_return std::unexpected(
        make_error(LaunchError::Kind::NoExecutable, [&](LaunchError& e) { e.id = manifest.id; }));
  auto exe = plugins::executable_for_platform(*manifest.executable, config.platform);
  auto port = pick_free_loopback_port();
  if (!port)
    co_return std::unexpected(
        make_error(LaunchError::Kind::NoFreePort, [&](LaunchError& e) { e.error = port.error(); }));
  std::string session = new_session_value();
  // Registered before the process sees it: its output may echo the value.
  auto session_secret = std::make_shared<const storage::ScopedSecret>(session);
  const std::string health_path = plugins::effective_health_path(exe);
  const std::uint64_t timeout_ms = plugins::effective_health_timeout_ms(exe);
  LaunchRequest request{exe, manifest.id, manifest.version, session, *port, cpu_fallback};
  // Captures locals by reference, which holds because spawn_sidecar_process() awaits it while this
  // coroutine is suspended. A log that cannot be opened only causes a warning: the null pointer is
  // returned, and append_sidecar_log() ignores it.
  LogSteps log_steps = [&](const LaunchPlan& plan) -> asio::awaitable<std::shared_ptr<SidecarLog>> {
    std::shared_ptr<SidecarLog> log;
    if (config.logs_dir) {
      auto opened = open_sidecar_log(*config.logs_dir, manifest.id);
      if (opened) {
        log = *opened;
      } else {
        warn_log_not_opened(manifest.id, opened.error());
      }
    }
    append_sidecar_log(log,
                       launch_banner(now_rfc3339_millis(), exe.bin, plan, *port, cpu_fallback));
    co_return log;
  };
  auto process = co_await spawn_sidecar_process(request, config, log_steps);
  if (!process)
    co_return std::unexpected(
        make_error(LaunchError::Kind::Spawn, [&](LaunchError& e) { e.spawn = process.error(); }));
  // A launch abandoned while it waits ends the process it started.
  struct KillUnlessKept {
    SidecarProcess p;
    bool keep = false;
    // Runs on each way out, including destruction of the suspended coroutine. For a process that
    // has already ended, request_stop() returns without sending a signal.
    ~KillUnlessKept() {
      if (!keep) p.request_stop(StopStage::Kill);
    }
  } guard{*process};
  auto outcome = co_await wait_ready_or_exit(*process, *port, health_path, session, timeout_ms);
  if (std::holds_alternative<Healthy>(outcome)) {
    // Must be set before returning, or the guard would kill the healthy process. The time-out path
    // leaves it false, so that sidecar is stopped.
    guard.keep = true;
    co_return SidecarInstance{manifest.id, manifest.version, session, session_secret,
                              *process,    *port,            cpu_fallback};
  }
  if (auto* t = std::get_if<HealthTimedOut>(&outcome))
    co_return std::unexpected(make_error(LaunchError::Kind::HealthTimeout, [&](LaunchError& e) {
      e.timeout_ms = t->timeout_ms;
      e.last_error = t->last_error;
    }));
  // Healthy and HealthTimedOut have returned by now; std::get would throw for any alternative but
  // Exited.
  auto& e = std::get<Exited>(outcome);
  co_return std::unexpected(
      make_error(LaunchError::Kind::ExitedBeforeHealthy, [&](LaunchError& le) {
        le.code = e.exit.code;
        le.signal = e.exit.signal;
        le.output_tail = e.output_tail;
      }));
}

}  // namespace vorel::sidecar
