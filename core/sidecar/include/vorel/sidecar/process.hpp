#pragma once

// One sidecar process: its launch plan (program, arguments, folder,
// environment), its free loopback port, and the handle the supervisor keeps
// (`SidecarProcess`): the exit record, stop requests, the end of the output
// readers and the last 4096 bytes of standard error.
//
// Four tasks run beside every process on the executor it was spawned from:
// two output readers that copy raw output into the sidecar log, one that
// marks the end of both, and the watcher that reaps the process, writes the
// exit line and publishes the exit record. Stop requests signal the process
// group at once (terminate = SIGTERM, kill = SIGKILL) and are recorded only
// when they reached a process that had not ended yet.
//
// The handle is shared and thread-safe; every operation may be called from
// any task. The process lives until it ends or the last handle goes (the
// group is then killed).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/plugins/sidecar_manifest.hpp"

namespace vorel::sidecar {

namespace asio = boost::asio;

struct SupervisorConfig;

struct LaunchRequest {
  plugins::ExecutableSpec executable;  // resolved for this platform
  std::string plugin_id;
  std::string plugin_version;
  std::string session;
  std::uint16_t port = 0;
  bool cpu_fallback = false;
};

struct LaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // added over the Core's own
};

struct SpawnError {
  enum class Kind { InvalidPlugin, NodeRuntimeMissing, NodeRuntimeNotFound, SpawnFailed };
  Kind kind;
  std::string a;  // the field, `bin`, or the program
  std::string b;  // the runtime path or the system error
  std::string text() const;
};

// Reads one variable of the Core's environment; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// True when the file name of `bin` ends exactly in ".js", ".cjs" or ".mjs"
// and the name is not only that extension.
bool is_node_script(std::string_view bin);

std::expected<LaunchPlan, SpawnError> build_launch_plan(const SupervisorConfig& config,
                                                        const LaunchRequest& request,
                                                        const EnvLookup& env);

// A port the system chose on 127.0.0.1; nothing holds it afterwards.
std::expected<std::uint16_t, std::string> pick_free_loopback_port();

// RFC 3339 UTC with three fraction digits: "2026-01-02T03:04:05.678Z".
std::string now_rfc3339_millis();

struct SidecarExit {
  std::optional<std::int64_t> code;
  std::optional<std::string> signal;  // "SIGTERM"/"SIGKILL" of a stop, or the crash signal
};

enum class StopStage { Terminate, Kill };

// The per-sidecar log file; see launch.hpp for where it lives.
class SidecarLog;
void append_sidecar_log(const std::shared_ptr<SidecarLog>& log, std::string_view bytes);

struct SidecarProcessState;

class SidecarProcess {
 public:
  SidecarProcess() = default;
  explicit SidecarProcess(std::shared_ptr<SidecarProcessState> s) : s_(std::move(s)) {}

  std::uint32_t pid() const;
  // The published record, or none while the process runs.
  std::optional<SidecarExit> current_exit() const;
  asio::awaitable<SidecarExit> wait_exit() const;
  // None when `limit` passed first.
  asio::awaitable<std::optional<SidecarExit>> wait_exit_for(std::chrono::milliseconds limit) const;
  void request_stop(StopStage stage) const;
  // Until both output readers ended, at most `limit`.
  asio::awaitable<void> wait_output_finished(std::chrono::milliseconds limit) const;
  // The stderr tail, invalid UTF-8 replaced by U+FFFD.
  std::string read_output_tail() const;
  // The group a probe checks a listener against.
  std::int32_t process_group() const;

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<SidecarProcessState> s_;
};

// The whole spawn: plan, process, then (when `log_steps` is given) the
// launch's log steps, then the four tasks on the current executor.
using LogSteps = std::function<asio::awaitable<std::shared_ptr<SidecarLog>>(const LaunchPlan&)>;
asio::awaitable<std::expected<SidecarProcess, SpawnError>> spawn_sidecar_process(
    const LaunchRequest& request, const SupervisorConfig& config, const LogSteps& log_steps);

}  // namespace vorel::sidecar
