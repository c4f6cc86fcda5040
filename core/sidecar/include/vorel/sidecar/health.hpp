#pragma once

// The health wait of a freshly spawned sidecar: GET <healthPath> on its port
// with the session header, every 100 ms after a failure, until an answer
// counts as healthy, the deadline passes, or the process ends first.
//
// A probe connects only when the listener on 127.0.0.1:<port> belongs to the
// sidecar's own process group, so a process that took the port meanwhile
// never receives the session value. Each probe is bounded by the time left
// to the deadline and reads at most 64 KiB of body.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "vorel/sidecar/process.hpp"

namespace vorel::sidecar {

// The largest health answer read; a longer one fails the probe.
inline constexpr std::size_t kHealthBodyLimit = 64 * 1024;

struct Healthy {};
struct HealthTimedOut {
  std::uint64_t timeout_ms = 0;
  std::string last_error;
};
struct Exited {
  SidecarExit exit;
  std::string output_tail;
};
using StartupOutcome = std::variant<Healthy, HealthTimedOut, Exited>;

// One probe. `owner_group` is the process group that must hold the listener
// (0: no check). Empty on success, else the failure text.
asio::awaitable<std::string> probe_sidecar_health(std::uint16_t port, const std::string& path,
                                                  const std::string& session,
                                                  std::int32_t owner_group,
                                                  std::chrono::steady_clock::time_point deadline);

asio::awaitable<StartupOutcome> wait_ready_or_exit(const SidecarProcess& process,
                                                   std::uint16_t port, const std::string& path,
                                                   const std::string& session,
                                                   std::uint64_t timeout_ms);

// Whether the listener on 127.0.0.1:<port> (or on every address) belongs to
// a process of `pgid`. None when nothing listens there.
std::optional<bool> listener_belongs_to_group(std::uint16_t port, std::int32_t pgid);

}  // namespace vorel::sidecar
