/*
 * Runs built-in detectors as background jobs behind the start, poll and cancel calls of a
 * processor client. Starting a job records it in a shared table and spawns a coroutine, which
 * posts the detector to the blocking pool and waits for its outcome, a stop or the time limit. The
 * table decides how a job ends: the first ending to reach a running record wins and later ones are
 * ignored. Polling reads a copy of the record and never waits for the detector.
 */
#include "vorel/processors/builtin/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <variant>

#include "vorel/processor_api/validate.hpp"
#include "vorel/processors/builtin/detect.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::processors {

namespace pa = vorel::processor_api;

// The running side of one job: the stop flag its detector watches and the
// channel its waiting task wakes on (outcome ready, or asked to stop).
struct BuiltinTask {
  // The channel buffers one wake, so a detector that finishes before the coroutine starts waiting
  // is not missed. Further wakes find the buffer full and are dropped, which does no harm because
  // one is enough.
  explicit BuiltinTask(const asio::any_io_executor& ex) : wake(ex, 1) {}

  void request_stop() {
    // Relaxed order is enough, as the flag announces no other data; the outcome is handed over
    // under the mutex.
    stop.store(true, std::memory_order_relaxed);
    wake.try_send(boost::system::error_code{});
  }

  std::atomic<bool> stop = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::mutex mutex;
  // The detector's result, or the text of the exception that ended it.
  std::optional<std::variant<std::expected<json::Value, pa::ProcessorErrorV1>, std::string>>
      outcome;
};

namespace {

std::int64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

asio::awaitable<void> wait_for_wake(std::shared_ptr<BuiltinTask> task) {
  co_await task->wake.async_receive(asio::use_awaitable);
}

struct JobSpec {
  std::string provider_id;
  std::string audio_path;
  std::vector<pa::ProcessorAnalysisCapability> capabilities;
  std::string job_id;
  std::chrono::steady_clock::duration limit;
};

asio::awaitable<void> run_job(runtime::Runtime& rt, JobSpec spec,
                              std::shared_ptr<BuiltinJobTable> jobs,
                              std::shared_ptr<const BuiltinDetector> detector,
                              std::shared_ptr<BuiltinTask> task) {
  // The closure holds its own copies and shared pointers, because after a timeout or a stop the
  // coroutine can end while the detector is still running.
  asio::post(rt.blocking_pool(), [spec, detector, task] {
    std::variant<std::expected<json::Value, pa::ProcessorErrorV1>, std::string> outcome;
    try {
      outcome = detector->detect(spec.provider_id, spec.audio_path, spec.capabilities, &task->stop);
    } catch (const std::exception& e) {
      outcome = std::string(e.what());
    } catch (...) {
      outcome = std::string("unknown exception");
    }
    {
      std::lock_guard lock(task->mutex);
      task->outcome = std::move(outcome);
    }
    // Sent only once the outcome is stored. In the other order the coroutine could wake, find
    // nothing, take it for a stop and leave the job running in the table.
    task->wake.try_send(boost::system::error_code{});
  });

  // A limit whose end cannot be represented means no limit.
  const auto now = std::chrono::steady_clock::now();
  const bool limited = spec.limit <= std::chrono::steady_clock::time_point::max() - now;
  if (limited) {
    auto waited = co_await runtime::with_timeout(wait_for_wake(task), spec.limit);
    if (!waited) {
      // Failing the job also raises the task's stop flag, so the detector can give up at its next
      // check.
      jobs->fail(spec.job_id, "analysis timed out", true, task.get());
      co_return;
    }
  } else {
    co_await wait_for_wake(task);
  }

  std::optional<std::variant<std::expected<json::Value, pa::ProcessorErrorV1>, std::string>>
      outcome;
  {
    std::lock_guard lock(task->mutex);
    outcome = std::move(task->outcome);
  }
  if (!outcome) co_return;  // woken by a stop: the job is already finished
  if (auto* text = std::get_if<std::string>(&*outcome)) {
    // An exception is reported as retryable, whereas an error the detector returned itself keeps
    // its own flag.
    jobs->fail(spec.job_id, *text, true, task.get());
    co_return;
  }
  auto& detected = std::get<0>(*outcome);
  if (!detected) {
    jobs->finish(spec.job_id, BuiltinJobStatus::Failed, std::nullopt, std::move(detected.error()),
                 task.get());
    co_return;
  }
  // Results are checked before they reach the table, so a Done record set here holds validated
  // values. Invalid ones fail the job as not retryable.
  auto checked = pa::validate_processor_results(*detected);
  if (!checked) {
    jobs->fail(spec.job_id,
               "detector returned invalid results: " + pa::join_problems(checked.error()), false,
               task.get());
    co_return;
  }
  jobs->finish(spec.job_id, BuiltinJobStatus::Done, std::move(*checked), std::nullopt, task.get());
}

}  // namespace

// An empty function selects the system clock; passing one lets the caller control the timestamps
// that decide which records are pruned.
BuiltinJobTable::BuiltinJobTable(std::function<std::int64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : std::function<std::int64_t()>(wall_clock_ms)) {}

// The caller must hold mutex_. Running jobs are not removed, so the table can grow past the
// threshold while none has finished.
void BuiltinJobTable::prune_locked() {
  if (jobs_.size() < kBuiltinJobPruneAt) return;
  std::vector<std::pair<std::int64_t, std::string>> finished;
  for (const auto& [id, job] : jobs_) {
    if (job.status != BuiltinJobStatus::Running) finished.emplace_back(job.updated_at_ms, id);
  }
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (finished.empty()) return;
  // Removes the oldest half plus one: 6 of 10 finished jobs, or 1 of 1. This never exceeds the
  // number finished, since the empty case has already returned.
  const std::size_t remove = finished.size() / 2 + 1;
  for (std::size_t i = 0; i < remove; ++i) jobs_.erase(finished[i].second);
}

void BuiltinJobTable::insert_running(const std::string& job_id, std::shared_ptr<BuiltinTask> task) {
  std::shared_ptr<BuiltinTask> replaced;
  {
    std::lock_guard lock(mutex_);
    prune_locked();
    BuiltinJob job;
    job.updated_at_ms = now_ms_();
    job.task = std::move(task);
    auto [it, inserted] = jobs_.try_emplace(job_id);
    // Null if the old record had finished, because finish() moves the task out.
    if (!inserted) replaced = std::move(it->second.task);
    it->second = std::move(job);
  }
  // A replaced record's task would otherwise finish the new record.
  if (replaced) replaced->request_stop();
}

// Does nothing for an unknown id or a job that has already ended, so a cancel after completion
// changes nothing. A non-null `by` must be the task the record still holds; this keeps a coroutine
// whose record was replaced from ending its successor. A null `by`, as cancelling uses, ends
// whichever task is current.
void BuiltinJobTable::finish(const std::string& job_id, BuiltinJobStatus status,
                             std::optional<std::vector<ProcessorResultValue>> results,
                             std::optional<ProcessorErrorV1> error, const BuiltinTask* by) {
  std::shared_ptr<BuiltinTask> task;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second.status != BuiltinJobStatus::Running) return;
    if (by != nullptr && it->second.task.get() != by) return;
    BuiltinJob& job = it->second;
    job.status = status;
    if (results) job.results = std::move(results);
    if (error) job.error = std::move(error);
    job.updated_at_ms = now_ms_();
    // Taken out under the lock and stopped after it is released. On a cancel, this is what wakes
    // the waiting coroutine and tells the detector to stop.
    task = std::move(job.task);
  }
  if (task) task->request_stop();
}

void BuiltinJobTable::fail(const std::string& job_id, std::string message, bool retryable,
                           const BuiltinTask* by) {
  finish(job_id, BuiltinJobStatus::Failed, std::nullopt,
         ProcessorErrorV1{std::string(kDetectorFailedCode), std::move(message), retryable}, by);
}

std::optional<BuiltinJob> BuiltinJobTable::find(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  // Copied field by field under the lock and without the task, so a caller cannot reach the
  // running side of the job.
  BuiltinJob copy;
  copy.status = it->second.status;
  copy.results = it->second.results;
  copy.error = it->second.error;
  copy.updated_at_ms = it->second.updated_at_ms;
  return copy;
}

std::size_t BuiltinJobTable::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

BuiltinProcessorClient::BuiltinProcessorClient(runtime::Runtime& rt, std::string provider_id,
                                               std::chrono::steady_clock::duration time_limit,
                                               std::shared_ptr<BuiltinJobTable> jobs,
                                               std::shared_ptr<const BuiltinDetector> detector)
    : rt_(rt),
      provider_id_(std::move(provider_id)),
      time_limit_(time_limit),
      jobs_(std::move(jobs)),
      detector_(std::move(detector)) {}

void BuiltinProcessorClient::start_now(const ProcessorJobRequest& request) {
  auto task = std::make_shared<BuiltinTask>(rt_.executor());
  // Recorded before the coroutine is spawned, so a poll straight after the start finds the job and
  // the coroutine has a record to finish.
  jobs_->insert_running(request.job_id, task);
  JobSpec spec{provider_id_, request.input.audio_path, request.capabilities, request.job_id,
               time_limit_};
  asio::co_spawn(rt_.executor(), run_job(rt_, std::move(spec), jobs_, detector_, task),
                 asio::detached);
}

// Succeeds as soon as the job is spawned; a file that cannot be read or a detector that fails
// shows up later through poll.
asio::awaitable<std::expected<void, ProcessorError>> BuiltinProcessorClient::start(
    ProcessorJobRequest request) {
  start_now(request);
  co_return std::expected<void, ProcessorError>{};
}

std::expected<ProcessorJobState, ProcessorError> BuiltinProcessorClient::poll_now(
    const std::string& job_id) const {
  auto job = jobs_->find(job_id);
  // This also answers for a finished job whose record has been pruned.
  if (!job) return std::unexpected(ProcessorError::general("built-in detector job is unknown"));
  ProcessorJobState s;
  s.job_id = job_id;
  switch (job->status) {
    case BuiltinJobStatus::Running:
      s.kind = ProcessorJobStateKind::Running;
      return s;
    case BuiltinJobStatus::Cancelled:
      s.kind = ProcessorJobStateKind::Cancelled;
      return s;
    case BuiltinJobStatus::Done:
      if (job->results) {
        s.kind = ProcessorJobStateKind::Done;
        s.results = std::move(*job->results);
        return s;
      }
      // A Done record without results is reported as an error, with the general message below if
      // it holds no error of its own.
      [[fallthrough]];
    case BuiltinJobStatus::Failed:
      s.kind = ProcessorJobStateKind::Error;
      s.error = job->error ? std::move(*job->error)
                           : ProcessorErrorV1{std::string(kDetectorFailedCode),
                                              "built-in detector failed", false};
      return s;
  }
  return s;
}

asio::awaitable<std::expected<ProcessorJobState, ProcessorError>> BuiltinProcessorClient::poll(
    std::string job_id) {
  co_return poll_now(job_id);
}

void BuiltinProcessorClient::cancel_now(const std::string& job_id) {
  jobs_->finish(job_id, BuiltinJobStatus::Cancelled, std::nullopt, std::nullopt);
}

// Reports success for an unknown or finished job too, as the table ignores such a request.
asio::awaitable<std::expected<void, ProcessorError>> BuiltinProcessorClient::cancel(
    std::string job_id) {
  cancel_now(job_id);
  co_return std::expected<void, ProcessorError>{};
}

}  // namespace vorel::processors
