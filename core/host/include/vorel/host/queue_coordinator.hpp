#pragma once

// The sidecar coordinator built around the generation queue, once, when the
// Core wires the queue in: the queue's participant (the compatibility-proof
// hold as the coordinator's exclusive admission, the engine sidecar's stop
// and start passed on to the sidecar host, the system clock), the
// "resource:state" event for every coordinator change, the activity flag
// following the queue's snapshots, and the engine sidecar listener that
// starts the queue's reaction to a lost engine sidecar.
//
// Threading: the participant's requests may be called from any task.
// Lifetime: the participant holds the queue host weakly and the sidecar host
// strongly; the subscriptions stay for the Core's life, and the sidecar
// listener ignores events once the queue host is gone.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vorel/server/event_bus.hpp"
#include "vorel/sidecar/coordinator.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

class QueueHost;
class SidecarHost;

inline constexpr const char* kQueueGoneText = "the generation queue has shut down";

class QueueParticipant final : public sidecar::CoordinatorHost {
 public:
  QueueParticipant(std::weak_ptr<QueueHost> queue, std::shared_ptr<SidecarHost> sidecars)
      : queue_(std::move(queue)), sidecars_(std::move(sidecars)) {}

  // The queue's compatibility-proof hold, taken once the queue has loaded
  // its document; "the generation queue has shut down" once it is gone.
  boost::asio::awaitable<std::expected<std::unique_ptr<sidecar::AdmissionGuard>, std::string>>
  begin_exclusive_admission() override;
  // The sidecar host's engine stop and start, unchanged.
  boost::asio::awaitable<std::expected<bool, std::string>> free_gpu() override;
  boost::asio::awaitable<std::expected<void, std::string>> restore_gpu() override;
  std::uint64_t now_unix_ms() override;

 private:
  std::weak_ptr<QueueHost> queue_;
  std::shared_ptr<SidecarHost> sidecars_;
};

// Builds the coordinator with the queue's participant, publishes its changes
// as "resource:state" on `events`, sets its activity flag from every queue
// snapshot, registers the engine sidecar listener with `sidecars`, and
// hands the coordinator to the queue's verbs. Gives the coordinator for the
// Core to keep.
std::shared_ptr<sidecar::SidecarCoordinator> build_queue_coordinator(
    runtime::Runtime& rt, const std::shared_ptr<QueueHost>& queue,
    std::shared_ptr<SidecarHost> sidecars, server::EventBus events);

}  // namespace vorel::host
