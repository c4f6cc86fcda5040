#pragma once

// The jobs of one engine-v2 engine: at most one active job, the latest
// JobState of each job, a channel per job that carries its final state to
// any number of waiters, the cancel and stop marks the job client honours,
// and the states of the last 64 ended jobs. Also the job client settings.
//
// Threading: every member may be called from any thread. The table's mutex
// and a slot's mutex are never held together, and neither across waiting.
// Lifetime: shared by the driver and its job tasks.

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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorel/contract/job_state.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/sidecar/transport.hpp"

namespace vorel::engine_v2 {

struct JobError {
  std::string code, message;
};

struct JobClientSettings {
  std::function<std::string()> id_source;  // new random UUID v4 texts
  std::function<std::uint64_t()> clock;    // ms since the Unix epoch
  std::chrono::milliseconds poll_interval{500};
  std::uint64_t poll_timeout_ms = 1'200'000;
  std::chrono::milliseconds request_timeout{30'000};  // each job request
  std::chrono::milliseconds cancel_timeout{5'000};    // each cancel request
};
JobClientSettings default_job_client_settings();
std::string new_uuid_v4();
std::uint64_t system_clock_ms();

struct EngineJobSlot {
  std::mutex mutex;
  std::optional<std::string> sidecar_id;
  std::optional<std::string> engine_job_id;
  std::optional<JobError> stop_error;
  bool cancelled = false;
  // Set once the job's error is decided; a later stop cannot change it.
  bool settled = false;
  // Set by cancel and stop: ends the job's request in flight at once.
  std::shared_ptr<sidecar::SidecarAbortFlag> abort = std::make_shared<sidecar::SidecarAbortFlag>();
};

// A job submission's own wake-up signal. The server may have started the
// job before a stop arrives; aborting the submission at once would lose the
// job id and leave that job running. The flag here is set `grace` (the
// cancel limit) after the slot's abort flag, so a stop during the submission
// still gets the id when the server answers in time. Disarmed by `disarm` or
// on destruction; a flag already set stays set.
// Threading: the slot's flag may fire on any thread. Lifetime: held by the
// submission; the flag may outlive it.
class SubmissionWake {
 public:
  SubmissionWake(boost::asio::any_io_executor ex, std::shared_ptr<sidecar::SidecarAbortFlag> take,
                 std::chrono::milliseconds grace);
  ~SubmissionWake();
  SubmissionWake(const SubmissionWake&) = delete;
  SubmissionWake& operator=(const SubmissionWake&) = delete;

  // The submission request's abort flag.
  const std::shared_ptr<sidecar::SidecarAbortFlag>& flag() const { return flag_; }
  void disarm();

 private:
  struct Timer;
  std::shared_ptr<sidecar::SidecarAbortFlag> take_;
  std::shared_ptr<sidecar::SidecarAbortFlag> flag_ = std::make_shared<sidecar::SidecarAbortFlag>();
  std::shared_ptr<Timer> timer_;
  std::uint64_t hook_ = 0;
};

struct StoppedJob {
  std::string job_id;
  std::optional<std::string> sidecar_id, engine_job_id;
};

class EngineJobTable {
 public:
  explicit EngineJobTable(JobClientSettings settings) : settings_(std::move(settings)) {}
  const JobClientSettings& settings() const { return settings_; }

  // A new job id, or "the engine already has an active job".
  std::expected<std::string, std::string> begin_job();
  std::shared_ptr<EngineJobSlot> find_active_slot(const std::string& job_id);
  void update_job_state(const std::string& job_id, contract::JobStatus status,
                        std::optional<double> progress,
                        std::optional<contract::JobResult> result = std::nullopt);
  // Stores the job's error: the slot's stop error, else "job_cancelled" /
  // "generation stopped" when cancelled, else `error`.
  void fail_job(const std::string& job_id, EngineJobSlot& slot, JobError error);
  // Ends the job; true when no job is active afterwards.
  bool finish_job(const std::string& job_id);
  std::expected<contract::JobState, std::string> job_state(const std::string& job_id);
  boost::asio::awaitable<std::optional<contract::JobState>> wait_for_job(std::string job_id);
  std::optional<StoppedJob> mark_cancelled(const std::string& job_id);
  // Gives the active job `code`/`message` as its error and aborts it;
  // nullopt when no job is active or the active one has already ended.
  std::optional<StoppedJob> stop_active(std::string code, std::string message);
  bool has_active_job();

 private:
  struct Channel {
    runtime::Watch<std::pair<bool, std::optional<contract::JobState>>> watch{{false, std::nullopt}};
  };
  JobClientSettings settings_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<EngineJobSlot>>> active_;
  std::deque<std::string> finished_;
  std::map<std::string, contract::JobState> states_;
  std::map<std::string, std::shared_ptr<Channel>> watchers_;
};

bool has_active_job(const std::weak_ptr<EngineJobTable>& table);

}  // namespace vorel::engine_v2
