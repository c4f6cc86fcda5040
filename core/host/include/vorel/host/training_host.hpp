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

#include "vorel/json/value.hpp"
#include "vorel/training/sidecar_client.hpp"
#include "vorel/training/trainings_client.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::server {
class EventBus;
}
namespace vorel::training {
class TrainingJobService;
class TrainingFiles;
}

namespace vorel::host {

class TrainingService;
struct CoreHost;
struct LibraryWiring;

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
