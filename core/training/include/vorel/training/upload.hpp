#pragma once

// Publishing a community training: the upload of its files in 8 MiB parts
// (each accepted part recorded and saved before the next is read, so a
// later attempt sends only what the service has not accepted), the commit,
// the wait for the service's review, the pull-down of the published
// adapters into the library, and the background task that runs all of it
// at most once per job at a time.
//
// Threading: the flows are coroutines on the runtime, one request at a time
// and one part in memory at a time. File and store work goes through the
// context's blocking runner. The store's mutex is taken only inside its
// operations, never across a request or a sleep. The context is shared by
// every upload (held by shared handle) and must outlive the tasks; its
// in-flight set has its own mutex, held only to add or remove one id.
//
// The claim token goes out only as the `x-vorel-claim` header and inside
// the commit body; nothing here logs it or puts it in an event.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorel/contract/adapter_records.hpp"
#include "vorel/contract/training_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/training/error.hpp"
#include "vorel/training/pipeline.hpp"
#include "vorel/training/stage_io.hpp"
#include "vorel/training/store.hpp"
#include "vorel/training/trainings_client.hpp"

namespace vorel::training {

inline constexpr std::uint64_t kUploadPartBytes = 8'388'608;
inline constexpr std::uint64_t kDefaultUploadPollMs = 60000;
inline constexpr std::string_view kUploadFlowFailedLabel = "training upload flow failed";
inline constexpr std::string_view kUploadResumeFailedLabel = "training upload resume failed";
inline constexpr std::string_view kOnlyAwaitingUploadText =
    "only a training awaiting upload can retry its upload";
inline constexpr std::string_view kPulldownClaimedBaseModel = "ACE-Step 1.5";

// Files, folders, the adapter library and the event bus, as the upload
// reaches them. Implemented by the host; any thread.
class TrainingEnvironment {
 public:
  virtual ~TrainingEnvironment() = default;
  // At most `length` bytes from `offset` (fewer only at the end of the file).
  virtual boost::asio::awaitable<std::expected<std::string, TrainingError>> read_file_part(
      std::filesystem::path path, std::uint64_t offset, std::uint64_t length) = 0;
  // One published file into `destination` (which must not exist), checked
  // against its digest and size.
  virtual boost::asio::awaitable<std::expected<void, TrainingError>> download_training_adapter(
      std::string url, std::string sha256, std::uint64_t bytes, std::filesystem::path destination) = 0;
  virtual boost::asio::awaitable<std::expected<void, TrainingError>> import_training_adapter(
      std::filesystem::path file, contract::AdapterImportDetails details, std::int64_t imported_at) = 0;
  // A new, empty folder inside the training folder.
  virtual boost::asio::awaitable<std::expected<std::filesystem::path, TrainingError>>
  create_pulldown_folder() = 0;
  virtual boost::asio::awaitable<std::expected<void, TrainingError>> remove_folder(
      std::filesystem::path folder) = 0;
  virtual void publish_training_progress(const TrainingProgressEvent& event) = 0;
};

// The shared state of every public upload. Build with new_upload_context.
struct UploadContext {
  std::uint64_t poll_interval_ms = kDefaultUploadPollMs;
  // Published files are at <published_base>/<trainingId>/v<version>/<fileName>.
  std::string published_base;
  std::function<std::int64_t()> clock;  // Unix milliseconds
  std::function<boost::asio::awaitable<void>(std::uint64_t ms)> sleeper;
  std::shared_ptr<TrainingStore> store;
  TrainingsRequester trainings;
  std::shared_ptr<TrainingEnvironment> environment;
  FileHasher sha256_file;  // blocking; run through `run_blocking`
  std::function<boost::asio::awaitable<void>(std::function<void()>)> run_blocking;
  // The host's warning log: (label, error text).
  std::function<void(std::string_view label, std::string_view error)> log_warning;

  std::mutex in_flight_mutex;
  std::set<std::string> in_flight;  // job ids whose driver runs now
};

struct UploadContextSettings {
  std::shared_ptr<TrainingStore> store;
  TrainingsRequester trainings;
  std::shared_ptr<TrainingEnvironment> environment;
  FileHasher sha256_file;
  std::string published_base;
  std::optional<std::uint64_t> poll_interval_ms;  // 60000 when absent
  std::function<std::int64_t()> clock;            // the system clock when empty
  // The runtime timer when empty (needs the executor).
  std::function<boost::asio::awaitable<void>(std::uint64_t ms)> sleeper;
  // Runs inline when empty (tests).
  std::function<boost::asio::awaitable<void>(std::function<void()>)> run_blocking;
  std::function<void(std::string_view label, std::string_view error)> log_warning;
};

std::shared_ptr<UploadContext> new_upload_context(UploadContextSettings settings);

// The number of 8 MiB parts of a file of `bytes` bytes (1 for an empty one).
std::uint64_t upload_part_count(std::uint64_t bytes);
// Offset and length of part `k` of a file of `bytes` bytes.
std::pair<std::uint64_t, std::uint64_t> upload_part_range(std::uint64_t bytes, std::uint64_t k);
// floor(sent / total * 100), at most 99; 0 when total is 0.
double upload_percent(std::uint64_t sent, std::uint64_t total);
// "upload.php?id=…&file=…&part=…&parts=…&sha256=…" with id and file encoded.
std::string upload_part_path(std::string_view training_id, std::string_view file_name,
                             std::uint64_t part, std::uint64_t parts, std::string_view sha256);
// The accepted part numbers that `record` holds for `file_name`: only
// non-negative integers of an array count.
std::vector<std::uint64_t> recorded_parts(const std::optional<json::Object>& record,
                                          std::string_view file_name);

struct UploadFile {
  std::string name;
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t bytes = 0;
};
// The job's artifacts in order (from the job record, not hashed again).
std::vector<UploadFile> build_upload_file_list(const TrainingJobRecord& job);
// The commit document {trainingId, claimToken, manifest: {files: [...]}}.
json::Value upload_commit_document(const TrainingJobRecord& job, const std::vector<UploadFile>& files);
// <base>/<trainingId>/v<version>/<fileName>, joined without encoding.
std::string published_file_url(std::string_view base, const TrainingJobRecord& job,
                               std::string_view file_name);

// Publishes the job list, then saves it and waits (the save's failure is
// logged by the store and dropped).
boost::asio::awaitable<void> save_training_jobs(std::shared_ptr<UploadContext> ctx);

struct StageReport {
  std::string job_id;
  contract::TrainingStageName stage = contract::TrainingStageName::Upload;
  std::optional<contract::TrainingStageStatus> status;
  std::optional<double> percent;
  std::optional<std::string> detail;
  std::optional<std::string> error;
};
// Updates the stage, publishes the job list and saves (the save's own
// failure is dropped); "unknown training job <id>" when the job is gone.
boost::asio::awaitable<std::expected<void, TrainingError>> report_upload_stage(
    std::shared_ptr<UploadContext> ctx, StageReport report);

// One upload of one job: every part not yet accepted, then the commit.
boost::asio::awaitable<std::expected<void, TrainingError>> run_public_upload_poll(
    std::shared_ptr<UploadContext> ctx, TrainingJobRecord job, bool upload_done);

// Takes an eligible job through its upload, the wait for publication and
// the pull-down, recording every outcome in the job. Errors only for a job
// without consent, or when recording an outcome fails.
boost::asio::awaitable<std::expected<void, TrainingError>> upload_flow_driver_poll(
    std::shared_ptr<UploadContext> ctx, std::string job_id);

// The body of a background upload: at most one per job at a time (a second
// one ends silently); a failure is logged under `label`.
boost::asio::awaitable<void> run_upload_task(std::shared_ptr<UploadContext> ctx, std::string job_id,
                                             std::string label);
// Starts run_upload_task detached on `executor` and returns at once.
void spawn_labelled_training_task(const boost::asio::any_io_executor& executor,
                                  std::shared_ptr<UploadContext> ctx, std::string job_id,
                                  std::string_view label);

// The `training:retryUpload` verb: checks the job, requeues a failed upload
// stage, then runs the driver and waits for it (null at once when an upload
// of the job already runs). The answer, or the error text.
boost::asio::awaitable<std::expected<json::Value, std::string>> retry_public_upload(
    std::shared_ptr<UploadContext> ctx, std::string job_id);

// The jobs the start-up resumes: uploading, or awaiting upload without an
// error, in stored order.
std::vector<std::string> resumable_upload_jobs(const std::vector<contract::TrainingJobView>& views);

}  // namespace vorel::training
