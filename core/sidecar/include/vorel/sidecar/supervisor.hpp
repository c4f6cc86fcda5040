#pragma once

// The one owner of every sidecar process of the Core: a table of registered
// sidecars keyed by id, one watch task per entry that relaunches after an
// unexpected exit (with a breaker: the fourth unexpected exit within 60 s
// leaves it down), hot swaps, stops (SIGTERM, 5000 ms grace, SIGKILL), the
// start gate for updates, and lifecycle events for listeners.
//
// Held through a shared handle for the life of the Core. Every operation may
// be called from any task. Locks: the table lock before an entry's lock,
// never the other way; the listener lock alone; none is held across a wait
// or while a listener runs. Starts of one id are serialised.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/plugins/sidecar_manifest.hpp"
#include "vorel/sidecar/config.hpp"
#include "vorel/sidecar/launch.hpp"

namespace vorel::runtime {
class AsyncMutex;
}

namespace vorel::sidecar {

namespace detail {
class LoopbackPool;
}

inline constexpr std::chrono::milliseconds kStopGrace{5000};
inline constexpr std::chrono::seconds kRestartWindow{60};
inline constexpr std::size_t kMaxRestartsInWindow = 3;

struct SidecarHealth {
  bool running = false;  // no open breaker and no failed relaunch
  std::optional<std::uint16_t> port;
  std::optional<std::string> version;
  bool breaker_open = false;
};
using HealthMap = std::map<std::string, SidecarHealth>;  // ascending byte order of ids

json::Value serialize_sidecar_health(const SidecarHealth& health);
json::Value health_map_to_json(const HealthMap& map);

enum class SidecarLifecycleKind { UnexpectedExit, CircuitOpen, Restarted };
std::string_view lifecycle_kind_name(SidecarLifecycleKind kind);

struct SidecarLifecycleEvent {
  std::string id;
  SidecarLifecycleKind kind;
  std::optional<bool> cpu_fallback;  // on Restarted only
};

using SidecarListener = std::shared_ptr<std::function<void(const SidecarLifecycleEvent&)>>;

struct SupervisorError {
  enum class Kind { NotRunning, Launch, Http, StoppedForUpdate };
  Kind kind;
  std::string detail;  // the id (NotRunning) or the client's text (Http)
  std::optional<LaunchError> launch;
  std::string text() const;
};

struct SidecarEntry {
  explicit SidecarEntry(plugins::SidecarManifest m, SidecarInstance r)
      : manifest(std::move(m)), running(std::move(r)) {}
  const plugins::SidecarManifest manifest;
  std::mutex mu;  // guards everything below
  SidecarInstance running;
  std::deque<std::chrono::steady_clock::time_point> failures;
  bool breaker_open = false;
  bool stopping = false;
  bool dead = false;  // its relaunch failed: nothing runs and nothing watches
};

class SidecarSupervisor : public std::enable_shared_from_this<SidecarSupervisor> {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // Watch tasks run on `executor`. `clock` feeds the breaker (tests inject
  // one); the default is the steady clock.
  static std::shared_ptr<SidecarSupervisor> create(SupervisorConfig config,
                                                   asio::any_io_executor executor,
                                                   MonotonicClock clock = {});

  const SupervisorConfig& config() const { return config_; }
  const std::shared_ptr<detail::LoopbackPool>& client() const { return client_; }

  std::expected<void, SupervisorError> register_sidecar(const plugins::SidecarManifest& manifest,
                                                        SidecarInstance instance);
  std::shared_ptr<SidecarEntry> find_sidecar(std::string_view id) const;
  HealthMap sidecar_registry_snapshot() const;
  std::expected<void, SupervisorError> supervisor_start_gate() const;
  // Closes (true) or opens the start gate around an update install.
  void set_stopped_for_update(bool stopped) { stopped_for_update_ = stopped; }
  std::uint64_t subscribe_sidecar_events(SidecarListener listener);
  void notify_sidecar_listeners(SidecarLifecycleEvent event);
  void record_gpu_success(std::string_view id);

  asio::awaitable<std::expected<void, SupervisorError>> start_sidecar(
      plugins::SidecarManifest manifest);
  asio::awaitable<std::expected<void, SupervisorError>> restart_sidecar(
      plugins::SidecarManifest manifest);
  asio::awaitable<void> stop_sidecar_b(std::string id);
  asio::awaitable<void> stop_all_sidecars();

 private:
  SidecarSupervisor(SupervisorConfig config, asio::any_io_executor executor, MonotonicClock clock);

  std::shared_ptr<runtime::AsyncMutex> start_lock(const std::string& id);
  asio::awaitable<std::expected<SidecarInstance, LaunchError>> start_sidecar_phase(
      const plugins::SidecarManifest& manifest);
  void spawn_sidecar_watch(std::shared_ptr<SidecarEntry> entry);
  asio::awaitable<void> watch_sidecar(std::shared_ptr<SidecarEntry> entry, SidecarInstance copy);
  asio::awaitable<void> restart_after_exit(std::shared_ptr<SidecarEntry> entry, bool gpu_failed);
  bool fallback_applies(const plugins::SidecarManifest& m) const;
  bool prefers_cpu(const plugins::SidecarManifest& m) const;
  bool metal_failure(const plugins::SidecarManifest& m, bool cpu, const SidecarExit& exit,
                     const std::string& tail) const;

  const SupervisorConfig config_;
  asio::any_io_executor executor_;
  MonotonicClock clock_;
  std::shared_ptr<detail::LoopbackPool> client_;
  mutable std::mutex table_mu_;
  std::map<std::string, std::shared_ptr<SidecarEntry>> table_;
  std::mutex listener_mu_;
  std::vector<std::pair<std::uint64_t, SidecarListener>> listeners_;
  std::atomic<std::uint64_t> next_listener_id_{0};
  std::atomic<bool> stopped_for_update_{false};
  std::mutex start_locks_mu_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> start_locks_;
};

// The stop every caller shares: terminate, `grace`, kill, then wait.
asio::awaitable<void> stop_sidecar(SidecarProcess process, std::chrono::milliseconds grace);

// The last at most 400 bytes of `tail`, starting on a character boundary.
std::string output_tail_for_log(std::string_view tail);

}  // namespace vorel::sidecar
