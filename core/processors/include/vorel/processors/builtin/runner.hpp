#pragma once

// The built-in providers behind the ProcessorClient interface: start hands
// the analysis to a blocking worker under a time limit, the outcome waits in
// an in-memory job table until poll reads it, cancel ends the job.
//
// Threads: the table is guarded by one mutex, held only for map work. A job
// that times out, is cancelled or finishes gets its stop flag set, so its
// detector ends within one frame's work and frees the blocking worker; the
// outcome of a stopped worker is dropped.
//
// Lifetime: one BuiltinJobTable and one BuiltinDetector per Core, shared by
// every built-in client. The Runtime must outlive the clients and their jobs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/processors/client.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::processors {

class BuiltinDetector;
struct BuiltinTask;

inline constexpr std::size_t kBuiltinJobPruneAt = 256;
inline constexpr std::chrono::seconds kBuiltinTimeLimit{300};

enum class BuiltinJobStatus : std::uint8_t { Running, Done, Failed, Cancelled };

struct BuiltinJob {
  BuiltinJobStatus status = BuiltinJobStatus::Running;
  std::optional<std::vector<ProcessorResultValue>> results;
  std::optional<ProcessorErrorV1> error;
  std::int64_t updated_at_ms = 0;
  std::shared_ptr<BuiltinTask> task;  // set while running
};

class BuiltinJobTable {
 public:
  // `now_ms` reads the wall clock in ms since the epoch (0 before it).
  explicit BuiltinJobTable(std::function<std::int64_t()> now_ms = {});

  // Prunes when full, then inserts a running record holding `task`. A
  // record of the same id is replaced and its task stopped.
  void insert_running(const std::string& job_id, std::shared_ptr<BuiltinTask> task = nullptr);
  // The first finish wins; later ones change nothing. Stops the job's task.
  // With `by`, only a record still run by that task is finished, so the task
  // of a replaced record never finishes its successor.
  void finish(const std::string& job_id, BuiltinJobStatus status,
              std::optional<std::vector<ProcessorResultValue>> results,
              std::optional<ProcessorErrorV1> error, const BuiltinTask* by = nullptr);
  // finish(Failed) with {"detector_failed", message, retryable}.
  void fail(const std::string& job_id, std::string message, bool retryable,
            const BuiltinTask* by = nullptr);

  // Copy of a record without its task handle.
  std::optional<BuiltinJob> find(const std::string& job_id) const;
  std::size_t size() const;

 private:
  void prune_locked();

  std::function<std::int64_t()> now_ms_;
  mutable std::mutex mutex_;
  std::map<std::string, BuiltinJob> jobs_;
};

class BuiltinProcessorClient : public ProcessorClient {
 public:
  BuiltinProcessorClient(runtime::Runtime& rt, std::string provider_id,
                         std::chrono::steady_clock::duration time_limit,
                         std::shared_ptr<BuiltinJobTable> jobs,
                         std::shared_ptr<const BuiltinDetector> detector);

  // Uses the request's jobId, input.audioPath and capabilities; never fails.
  asio::awaitable<std::expected<void, ProcessorError>> start(ProcessorJobRequest request) override;
  // "built-in detector job is unknown" for an id not in the table.
  asio::awaitable<std::expected<ProcessorJobState, ProcessorError>> poll(
      std::string job_id) override;
  // Always succeeds.
  asio::awaitable<std::expected<void, ProcessorError>> cancel(std::string job_id) override;

  // The start, without suspending (the synchronous core of start()).
  void start_now(const ProcessorJobRequest& request);
  std::expected<ProcessorJobState, ProcessorError> poll_now(const std::string& job_id) const;
  void cancel_now(const std::string& job_id);

 private:
  runtime::Runtime& rt_;
  std::string provider_id_;
  std::chrono::steady_clock::duration time_limit_;
  std::shared_ptr<BuiltinJobTable> jobs_;
  std::shared_ptr<const BuiltinDetector> detector_;
};

}  // namespace vorel::processors
