#include "vorel/host/queue_coordinator.hpp"

#include <algorithm>

#include "vorel/contract/queue_records.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/queue/queue_core.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"

// g++ 12 mistakes the coroutine frame allocation of some awaitables for a
// mismatched new/delete pair once they are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorel::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kQueueCoordinatorLogTarget = "vorel_core::queue";

// The queue's engine hold as the coordinator's admission guard; dropping it
// gives the hold back as well.
class QueueHoldGuard final : public sidecar::AdmissionGuard {
 public:
  explicit QueueHoldGuard(queue::QueuePermit permit) : permit_(std::move(permit)) {}
  asio::awaitable<std::expected<void, std::string>> release() override {
    permit_.give_back();
    co_return std::expected<void, std::string>();
  }

 private:
  queue::QueuePermit permit_;
};

// The admission when the queue could not start: it runs no take, so there
// is nothing to hold off.
class NoQueueGuard final : public sidecar::AdmissionGuard {
 public:
  asio::awaitable<std::expected<void, std::string>> release() override {
    co_return std::expected<void, std::string>();
  }
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<sidecar::AdmissionGuard>, std::string>>
QueueParticipant::begin_exclusive_admission() {
  auto queue = queue_.lock();
  if (!queue) co_return std::unexpected(std::string(kQueueGoneText));
  // The hold's check reads the queue's entries: before the first load they
  // would be missing and the hold granted over unfinished takes.
  auto service = co_await queue->lazy_start();
  if (!service) {
    // A damaged queue document must not hold stem splits and trainings off
    // for the whole session.
    storage::log_warn(kQueueCoordinatorLogTarget, "GPU hold granted without the generation queue",
                      {{"error", service.error()}});
    co_return std::make_unique<NoQueueGuard>();
  }
  auto hold = co_await (*service)->core()->begin_compatibility_proof_hold();
  if (!hold) co_return std::unexpected(hold.error().text());
  co_return std::make_unique<QueueHoldGuard>(std::move(*hold));
}

asio::awaitable<std::expected<bool, std::string>> QueueParticipant::free_gpu() {
  co_return co_await sidecars_->stop_engine_sidecar();
}

asio::awaitable<std::expected<void, std::string>> QueueParticipant::restore_gpu() {
  co_return co_await sidecars_->start_engine_sidecar();
}

std::uint64_t QueueParticipant::now_unix_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(queue::system_clock_ms(), 0));
}

std::shared_ptr<sidecar::SidecarCoordinator> build_queue_coordinator(
    runtime::Runtime& rt, const std::shared_ptr<QueueHost>& queue,
    std::shared_ptr<SidecarHost> sidecars, server::EventBus events) {
  auto participant = std::make_shared<QueueParticipant>(queue, sidecars);
  auto coordinator = sidecar::SidecarCoordinator::create(participant, rt.executor());

  (void)coordinator->subscribe_resource_state(
      std::make_shared<std::function<void(const sidecar::ResourceState&)>>(
          [events](const sidecar::ResourceState& state) {
            try {
              events.publish("resource:state", sidecar::serialize_resource_state(state));
            } catch (const std::exception& e) {
              storage::log_error(kQueueCoordinatorLogTarget, "resource state could not be published",
                                 {{"error", std::string(e.what())}});
            }
          }));

  // The coordinator acts only when the flag changes, so every snapshot may
  // tell it.
  queue->service()->core()->subscribe([weak = std::weak_ptr<sidecar::SidecarCoordinator>(
                                           coordinator)](const contract::QueueSnapshot& s) {
    if (auto c = weak.lock()) c->set_generation_active(s.active_id.has_value());
  });

  sidecars->subscribe_sidecar_events(
      std::make_shared<std::function<void(const sidecar::SidecarLifecycleEvent&)>>(
          [weak = std::weak_ptr<QueueHost>(queue)](const sidecar::SidecarLifecycleEvent& e) {
            auto q = weak.lock();
            if (!q) return;
            on_engine_sidecar_event(q, e.id, static_cast<int>(e.kind),
                                    e.cpu_fallback.value_or(false));
          }));

  queue->set_coordinator(coordinator);
  return coordinator;
}

}  // namespace vorel::host
