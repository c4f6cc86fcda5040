#pragma once

// One launch of a sidecar: executable for this platform, free port, fresh
// session value, process, log banner, then the health wait. Every start of a
// sidecar process goes through launch_sidecar_instance; it runs inside the
// caller's task and keeps no state once it returns. A launch whose caller
// abandons it kills the process it started.
//
// The log file is `<logs_dir>/sidecar-<sanitized id>.log`, appended by every
// launch of that id (banner, raw output, exit line) and rotated to ".1" past
// 16 MiB.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel/plugins/sidecar_manifest.hpp"
#include "vorel/sidecar/process.hpp"

namespace vorel::storage {
class ScopedSecret;
}

namespace vorel::sidecar {

struct SupervisorConfig;

struct SidecarInstance {
  std::string id;
  std::string version;
  std::string session;  // sent as X-Vorel-Session; never logged or stored
  // Keeps the session value registered as a live secret while any copy of
  // the instance lives.
  std::shared_ptr<const storage::ScopedSecret> session_secret;
  SidecarProcess process;
  std::uint16_t port = 0;
  bool cpu_fallback = false;
};

struct LaunchError {
  enum class Kind { NoExecutable, NoFreePort, Spawn, HealthTimeout, ExitedBeforeHealthy };
  Kind kind = Kind::NoExecutable;
  std::string id;                     // NoExecutable
  std::string error;                  // NoFreePort: the system's text
  std::optional<SpawnError> spawn;    // Spawn
  std::uint64_t timeout_ms = 0;       // HealthTimeout
  std::string last_error;             // HealthTimeout
  std::optional<std::int64_t> code;   // ExitedBeforeHealthy
  std::optional<std::string> signal;  // ExitedBeforeHealthy
  std::string output_tail;            // ExitedBeforeHealthy; not part of the text
  std::string text() const;
};

// 24 random bytes as 48 lowercase hexadecimal digits.
std::string new_session_value();
// Keeps ASCII letters, digits, "-", "." and "_"; every other character
// (however many bytes) becomes one "_".
std::string sanitize_log_name(std::string_view id);
// Creates the folder, opens the file for appending (rotating it first when
// it is past the cap).
std::expected<std::shared_ptr<SidecarLog>, std::string> open_sidecar_log(
    const std::filesystem::path& logs_dir, std::string_view id);

// "\n=== launch <time> :: <bin> <args> (port <port>)[ [cpu fallback]] ===\n"
std::string launch_banner(const std::string& time, const std::string& bin, const LaunchPlan& plan,
                          std::uint16_t port, bool cpu_fallback);

asio::awaitable<std::expected<SidecarInstance, LaunchError>> launch_sidecar_instance(
    const SupervisorConfig& config, const plugins::SidecarManifest& manifest, bool cpu_fallback);

}  // namespace vorel::sidecar
