#pragma once

// The Core host's holder of the generation queue: builds the queue over the
// data folder and the engine provider without reading anything, starts it
// lazily on first use, registers the thirteen queue verbs, publishes every
// snapshot as the "queue:snapshot" event, and takes the queue's share of
// the Core's stop. The sidecar coordinator built around it
// (queue_coordinator.hpp) is kept here for the verbs' hold check.
//
// Lazy start: every caller waits until the host marked the queue ready
// (the boot gate), then the first caller starts the queue. A failed start
// is not kept: the next caller runs it again (a start whose load already
// ran only retries its save).
//
// Threading: all members may be called from any runtime thread;
// set_coordinator only during start-up, before the verbs are registered.
// Lifetime: shared by the Core host, its services task and the verb
// handlers.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorel/queue/queue_core.hpp"
#include "vorel/queue/service.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/server/event_bus.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::engine_api {
class EngineProvider;
}
namespace vorel::sidecar {
class SidecarCoordinator;
}

namespace vorel::host {

class VerbRegistrar;

class QueueHost {
 public:
  // Builds the store over "<data_dir>/generation-queue.json", the adapter,
  // the queue and its service, and subscribes the event publisher. Reads
  // nothing.
  static std::shared_ptr<QueueHost> build(runtime::Runtime& rt,
                                          const std::filesystem::path& data_dir,
                                          std::shared_ptr<engine_api::EngineProvider> provider,
                                          server::EventBus events,
                                          std::shared_ptr<runtime::Watch<bool>> ready);

  void mark_queue_ready();
  // The queue service once started, or the start's failure text.
  boost::asio::awaitable<std::expected<std::shared_ptr<queue::QueueService>, std::string>>
  lazy_start();
  // The queue's share of the Core's stop; its error's text.
  boost::asio::awaitable<std::expected<void, std::string>> stop();
  // An engine-change guard (drop it to end the hold), or the refusal text.
  boost::asio::awaitable<std::expected<queue::QueuePermit, std::string>> begin_engine_change();

  const std::shared_ptr<queue::QueueService>& service() const { return service_; }
  // Empty until a coordinator is built around the queue: nothing holds
  // generation then.
  const std::shared_ptr<sidecar::SidecarCoordinator>& coordinator() const { return coordinator_; }
  void set_coordinator(std::shared_ptr<sidecar::SidecarCoordinator> c) {
    coordinator_ = std::move(c);
  }
  const std::shared_ptr<engine_api::EngineProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<engine_api::EngineProvider> provider_;
  std::shared_ptr<queue::QueueService> service_;
  std::shared_ptr<sidecar::SidecarCoordinator> coordinator_;
  std::shared_ptr<runtime::Watch<bool>> ready_;
  runtime::AsyncMutex start_mutex_;
  bool started_ = false;  // under start_mutex_
};

// Registers queue:snapshot, pause, resume, cancel, clear, edit, move, remove,
// reveal, discard-comparison, enqueue, compare and duplicate, in that
// order; stops at the first refusal.
std::expected<void, std::string> register_queue_channels(VerbRegistrar& verbs,
                                                         std::shared_ptr<QueueHost> queue);

// The queue's change for one sidecar event of `plugin_id` (kind 0 exit, 1
// circuit open, else a restart, on the CPU when `cpu`); none when the
// plugin is not the selected engine.
std::optional<queue::EngineSidecarChange> engine_sidecar_change(
    const std::optional<std::string>& selected, const std::string& plugin_id, int kind, bool cpu);

// Maps one sidecar event of an engine and, when the engine is the selected
// one, runs the queue's reaction as a task of its own, logging its report.
void on_engine_sidecar_event(const std::shared_ptr<QueueHost>& queue, const std::string& plugin_id,
                             int kind, bool cpu);

class CoreHost;

// The first checks of a processor job or a split about to take the GPU,
// shared by both: the error `false` when the Core is gone or training holds
// the GPU; the error `true` when there is no queue to ask (none, or one that
// cannot start: the GPU is not its); else the started queue service, whose
// snapshot the caller judges. The Core host is not kept over the queue's
// start, which may wait long.
boost::asio::awaitable<std::expected<std::shared_ptr<queue::QueueService>, bool>>
queue_sharing_the_gpu(std::weak_ptr<CoreHost> host);

}  // namespace vorel::host
