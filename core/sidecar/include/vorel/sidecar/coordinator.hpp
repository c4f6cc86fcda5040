#pragma once

// One account of who holds the GPU: generation takes (the queue), stem
// splits on the GPU, a training, and engine changes. It answers the queue's
// pause reason, hands out permits after refusing conflicting work with fixed
// texts (emptying and holding the queue's admission, and for stems and
// training stopping the engine sidecar), ends a hold on the permit's release
// (restarting a stopped engine), and tells listeners every new resource
// state (`resource:state`).
//
// Shared by reference counting; every operation may be called from any task.
// Acquisitions are serialised, so two racing ones never both pass the
// checks. The state mutex and the listener mutex are never held across a
// wait or a listener call. A permit whose last handle goes unreleased ends
// its hold on its own (on the coordinator's executor).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::runtime {
class AsyncMutex;
}

namespace vorel::sidecar {

namespace asio = boost::asio;

// The queue's exclusive-admission token; release ends the hold.
class AdmissionGuard {
 public:
  virtual ~AdmissionGuard() = default;
  virtual asio::awaitable<std::expected<void, std::string>> release() = 0;
};

// What the coordinator is built with; the generation queue implements it.
// Errors are their display texts.
class CoordinatorHost {
 public:
  virtual ~CoordinatorHost() = default;
  virtual asio::awaitable<std::expected<std::unique_ptr<AdmissionGuard>, std::string>>
  begin_exclusive_admission() = 0;
  // Stops the running engine sidecar; true when one was stopped.
  virtual asio::awaitable<std::expected<bool, std::string>> free_gpu() = 0;
  virtual asio::awaitable<std::expected<void, std::string>> restore_gpu() = 0;
  virtual std::uint64_t now_unix_ms() = 0;
};

enum class HoldKind { Training, Stems, EngineChange };

struct CoordinatorRefusal {
  std::string message;
  std::optional<std::string> cause;  // the host error's text, when a host error caused it
  const std::string& text() const { return message; }
};

struct ResourceState {
  std::string state;  // "idle", "generating", "training", "engine-mutation"
  std::optional<std::string> detail;
  std::uint64_t since = 0;
};
json::Value serialize_resource_state(const ResourceState& state);

using ResourceListener = std::shared_ptr<std::function<void(const ResourceState&)>>;

class SidecarCoordinator;

class CoordinatorPermit {
 public:
  ~CoordinatorPermit();
  HoldKind kind() const { return kind_; }

 private:
  friend class SidecarCoordinator;
  CoordinatorPermit(std::shared_ptr<SidecarCoordinator> c, HoldKind kind,
                    std::unique_ptr<AdmissionGuard> guard, bool restore)
      : coordinator_(std::move(c)), kind_(kind), guard_(std::move(guard)), restore_(restore) {}
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::shared_ptr<SidecarCoordinator> coordinator_;
  HoldKind kind_;
  std::unique_ptr<AdmissionGuard> guard_;
  bool restore_;
};

using PermitResult = std::expected<std::shared_ptr<CoordinatorPermit>, CoordinatorRefusal>;

class SidecarCoordinator : public std::enable_shared_from_this<SidecarCoordinator> {
 public:
  static constexpr const char* kTrainingText = "Generation is paused while a training runs.";
  static constexpr const char* kEngineChangeText = "An engine change is in progress.";
  static constexpr const char* kStemsText =
      "Generation is paused while stems are split on the GPU. It is back in a moment.";

  // Unreleased dropped permits end their holds on `executor`.
  static std::shared_ptr<SidecarCoordinator> create(std::shared_ptr<CoordinatorHost> host,
                                                    asio::any_io_executor executor);

  // The listener's id; listeners stay for the coordinator's life.
  std::uint64_t subscribe_resource_state(ResourceListener listener);
  ResourceState coordinator_resource_state() const;
  std::optional<std::string> generation_pause_reason() const;
  bool coordinator_training_active() const;
  void set_generation_active(bool active);

  asio::awaitable<PermitResult> acquire_training_permit();
  asio::awaitable<PermitResult> acquire_stems_permit();
  asio::awaitable<PermitResult> acquire_engine_change_permit();
  // Ends the hold once, however often it is called; answers a restore_gpu
  // failure as a refusal after the hold has ended.
  asio::awaitable<std::expected<void, CoordinatorRefusal>> release_coordinator_permit(
      std::shared_ptr<CoordinatorPermit> permit);

 private:
  friend class CoordinatorPermit;
  SidecarCoordinator(std::shared_ptr<CoordinatorHost> host, asio::any_io_executor executor);

  struct State {
    std::uint64_t since_ms = 0;
    std::uint32_t engine_changes = 0;
    std::uint32_t stem_splits = 0;
    bool training_active = false;
    bool generation_active = false;
  };
  static ResourceState state_of(const State& s);
  // Applies `change` under the state mutex, stamps the time and notifies.
  void change_state(const std::function<void(State&)>& change);
  asio::awaitable<PermitResult> acquire(HoldKind kind);
  asio::awaitable<std::expected<void, CoordinatorRefusal>> end_hold(
      HoldKind kind, bool restore, std::unique_ptr<AdmissionGuard> guard);

  std::shared_ptr<CoordinatorHost> host_;
  asio::any_io_executor executor_;
  mutable std::mutex state_mu_;
  State state_;
  std::mutex listener_mu_;
  std::vector<std::pair<std::uint64_t, ResourceListener>> listeners_;
  std::atomic<std::uint64_t> next_listener_id_{0};
  std::shared_ptr<runtime::AsyncMutex> acquire_mu_;
};

}  // namespace vorel::sidecar
