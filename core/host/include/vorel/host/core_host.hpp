#pragma once

// The Core host: the shared state through which the Core's long-lived
// services reach the data folder and each other, built once at start-up.
// Services that are not part of this build yet leave their slot empty; each
// fills its own slot and stop hook when it arrives.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/host/identity.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/server/event_bus.hpp"

namespace vorel::storage {
class SecretStore;
}
namespace vorel::sidecar {
class SidecarCoordinator;
}
namespace vorel::hardware {
struct HardwareProber;
}

namespace vorel::host {

class QueueHost;
class SidecarHost;

// What the start-up hands the host builder.
struct HostOptions {
  // The folder the Core was started with: logs, compute records, licence
  // acknowledgements and the Core's own documents stay here.
  std::filesystem::path data_dir;
  // The data folder resolved once at start (VOREL_DATA_DIR, else the
  // stored location, else data_dir): the plugins and the tracks follow it.
  // Empty means data_dir.
  std::filesystem::path data_folder;
  // Why the data folder could not be resolved; the plugin lifecycle then
  // refuses with this text instead of working in another folder.
  std::optional<std::string> data_folder_error;
  CoreIdentity identity;  // copies of the texts; shares the identity's slot
  std::optional<std::filesystem::path> node_path;
  std::shared_ptr<storage::SecretStore> secret_store;
  // The sibling link's configuration; the desktop start-up gives none.
  bool sibling_link_configured = false;

  // data_folder, or data_dir when none was resolved.
  const std::filesystem::path& user_data_folder() const {
    return data_folder.empty() ? data_dir : data_folder;
  }
};

// A running sibling link and its companion task, while it runs.
struct SiblingLink {
  std::function<void()> stop;  // deletes the run advert, ends the listener
};

// Stop hooks of the host's services. The host stop calls them in this
// order: documents first, then child processes, then the sibling link.
struct HostStopHooks {
  // Closes the generation queue and saves its document.
  std::function<void()> queue_shutdown;
  // Stops every sidecar and every running analysis; returns by the deadline.
  std::function<void(std::chrono::steady_clock::time_point deadline)> stop_sidecars;
  std::function<void(std::chrono::steady_clock::time_point deadline)> stop_analyses;
};

// The shared record that the start-up builds and the host stop reads.
struct HostProcessContext {
  std::shared_ptr<storage::SecretStore> secret_store;
  // Filled by the host services task when a sibling link starts.
  runtime::AsyncMutex sibling_link_mutex;
  std::optional<SiblingLink> sibling_link;
  std::mutex hooks_mutex;
  HostStopHooks hooks;
  // The host services task: the stop asks it to end after its current step
  // and waits for it, so that no step runs on after the host was stopped.
  std::atomic<bool> stopping{false};
  std::mutex services_mutex;
  // Notified when the task ends and when the sibling link's start ends.
  std::condition_variable services_ended;
  bool services_running = false;        // guarded by services_mutex
  std::string_view services_step;       // guarded by services_mutex: the step under way
  bool sibling_link_starting = false;   // guarded by services_mutex
};

// One step of the host services task: success, or the error's text. An
// empty function is a service this build does not have.
using HostStep = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;

struct HostServiceSteps {
  HostStep start_sibling_link;
  HostStep start_installed_sidecars;
  HostStep start_generation_queue;
  HostStep resume_training_uploads;
  HostStep start_processor_host;
  HostStep start_stem_host;
};

struct CoreHost {
  HostOptions options;
  std::shared_ptr<HostProcessContext> process = std::make_shared<HostProcessContext>();
  // The generation queue's boot gate: opened by the host services task once
  // the installed sidecars were started.
  std::shared_ptr<runtime::Watch<bool>> boot_gate = std::make_shared<runtime::Watch<bool>>(false);
  std::optional<server::EventBus> events;  // handed over by attach_events
  std::shared_ptr<QueueHost> queue;        // the generation queue's holder
  HostServiceSteps steps;
  std::shared_ptr<SidecarHost> sidecars;  // the supervisor and the host's sidecar services
  // Who holds the GPU: generation, stem splits, training, engine changes.
  std::shared_ptr<sidecar::SidecarCoordinator> coordinator;
  // The Core's hardware prober: probes once, on first use.
  std::shared_ptr<hardware::HardwareProber> hardware;
  bool processor_cell_set = false;
  bool stem_cell_set = false;
  bool training_service_set = false;
};

// Builds the host: clears stale engine staging and prepares the service
// slots. Fails with the text the start-up reports as
// "the engine host could not be built: <text>".
std::expected<std::shared_ptr<CoreHost>, std::string> build_core_host(HostOptions options,
                                                                      server::EventBus events);

// "the engine host could not be built: <error>"
std::string fmt_engine_host_build_error(std::string_view error);

// Stores the event sender in the host once.
void attach_events(CoreHost& host, server::EventBus events);

}  // namespace vorel::host
