#pragma once

// The Core's side of adapter training: the job list in the data folder's
// `training` folder, the training verbs' service in the library side's
// training slot (each call on the blocking pool, so runtime threads never
// wait on a save), and the runs of jobs on the training sidecar with the
// GPU held through the coordinator's training permit. Job lists go out as
// `training:jobs`, stage progress as `training:progress`.
//
// Lifetime: built once during start-up, after the sidecar host and the
// coordinator exist; the service and the runs share what they use and
// borrow the runtime, which must outlive them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorel/contract/training_records.hpp"
#include "vorel/host/identity.hpp"
#include "vorel/host/plugin_roots.hpp"
#include "vorel/json/value.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/training/pipeline.hpp"
#include "vorel/training/sidecar_client.hpp"
#include "vorel/training/trainings_client.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::hardware {
struct HardwareProber;
}
namespace vorel::training {
class TrainingJobService;
class TrainingFiles;
}

namespace vorel::host {

class TrainingService;
class QueueHost;
struct CoreHost;
struct LibraryWiring;

// What the training service asks of the rest of the Core, and where its
// results go. No operation fails: each failure becomes a defined answer
// (none, busy, the empty text) or a log line. Any thread; the asynchronous
// operations run on the runtime and may be awaited from several tasks.
class TrainingHost {
 public:
  virtual ~TrainingHost() = default;
  // Not installed, no version and supported only when unpackaged, when the
  // plugin store cannot be read.
  virtual TrainingPackState training_pack_state() const = 0;
  // The data folder's `training` folder (not created here).
  virtual std::filesystem::path training_data_dir() const = 0;
  // The largest total over the NVIDIA cards (MiB), none without the tool.
  virtual boost::asio::awaitable<std::optional<double>> gpu_memory_total_mb() = 0;
  // Free bytes for this user on the data folder's volume.
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> training_disk_free_bytes() = 0;
  // A take runs or waits; also true when the queue cannot start.
  virtual boost::asio::awaitable<bool> generation_queue_busy() = 0;
  // The endpoint settings give the trainings service an address.
  virtual bool trainings_service_configured() const = 0;
  // The install id, or the empty text (logged) when it cannot be read or made.
  virtual std::string training_install_id() = 0;
  virtual std::string app_version() const = 0;
  // The balanced share of the logical processors, whatever profile is stored.
  virtual std::uint32_t trainer_thread_count() const = 0;
  virtual void publish_training_progress(const training::TrainingProgressEvent& event) = 0;
  virtual void publish_training_jobs(const std::vector<contract::TrainingJobView>& jobs) = 0;
  // One error-level log line: the message with the field `error`.
  virtual void report_training_error(std::string_view message, std::string_view error) = 0;
};

struct CoreTrainingHostParts {
  std::filesystem::path data_dir;
  CoreIdentity identity;
  std::shared_ptr<hardware::HardwareProber> prober;  // none: no GPU answer
  std::shared_ptr<QueueHost> queue;                  // none: never busy
  server::EventBus events;
};

// The Core's TrainingHost; borrows the runtime, which must outlive it.
std::shared_ptr<TrainingHost> new_core_training_host(runtime::Runtime& rt, CoreTrainingHostParts parts);

// The data folder's `training` folder, which holds `jobs.json` and the jobs'
// working folders.
std::filesystem::path training_data_dir(const std::filesystem::path& data_dir);

std::shared_ptr<TrainingService> blocking_training_service(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs);
// The job service behind the library's training slot, or null.
std::shared_ptr<training::TrainingJobService> training_jobs_of(const LibraryWiring& library);

// The folder scan of the training wizard (the Core's half of
// `training:scanFolder`): the scan stage on the training sidecar in a probe
// folder, the folder remembered under a fresh token for `training:start`,
// and the answer {folderToken, folderName, trackCount, totalDurationSec,
// skipped, preflight, vramTotalMb}; or the failure's text.
boost::asio::awaitable<std::expected<json::Value, std::string>> scan_training_folder(
    const LibraryWiring& library, std::string folder);

struct TrainingHostOptions {
  std::optional<std::uint64_t> poll_interval_ms;  // the sidecar job poll; 1000 when absent
  training::TrainingSidecarSettings sidecar;
  // The trainings client's request options (its endpoints come from the
  // environment at start).
  training::TrainingsClientSettings trainings;
  // The file operations behind jobs.json; the real ones when null.
  std::shared_ptr<training::TrainingFiles> files;
};

// Builds the service, loads the job list (jobs left running become
// interrupted), publishes it and fills the training slot. A job list that
// cannot be read is logged; the verbs then answer its error and retry.
void install_training_host(CoreHost& host, runtime::Runtime& rt, const LibraryWiring& library,
                           const server::EventBus& events, const TrainingHostOptions& options);

}  // namespace vorel::host
