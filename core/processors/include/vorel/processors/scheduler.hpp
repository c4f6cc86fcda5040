#pragma once

// The processor scheduler and its intake: queued analysis jobs of the store
// become stored results, one job at a time per Core.
//
// A pass (spawn_processor_scheduler) takes the first queued job whose
// provider is not held, checks the provider and the audio, marks the job
// running, starts it through the provider's ProcessorClient and polls it
// every `poll_ms` while saving its progress, then stores the checked
// results or records the failure (re-queued while retryable and fewer than
// three starts). A sidecar job still queued or running after `job_deadline`
// is cancelled once and fails as "analysis timed out" (a host error).
//
// Threads: the scheduler state sits behind one plain mutex, held only for
// short reads and writes, never across an await and never together with
// the store's lock. At most one pass runs; a wake-up during a pass makes it
// look for work once more. Lifetime: shared; passes keep a reference.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorel/processors/env.hpp"
#include "vorel/processors/store.hpp"

namespace vorel::processors {

inline constexpr std::uint32_t kMaxJobStarts = 3;

struct SchedulerTimings {
  std::uint64_t poll_ms = 500;        // between polls of a running job
  std::uint64_t not_ready_ms = 500;   // before asking readiness again
  std::int64_t job_deadline_ms = 30 * 60 * 1000;  // sidecar jobs, on the env's clock
  std::uint64_t hold_check_ms = 50;   // begin_processor_change's wait
};

struct SchedulerState {
  std::optional<ProcessorJob> active_job;
  std::set<std::string> cancelled_job_ids;
  std::map<std::string, int> held_provider_ids;  // hold count per provider id
  bool started = false;
  bool pass_running = false;
  bool rescan_requested = false;
};

class ProcessorScheduler : public std::enable_shared_from_this<ProcessorScheduler> {
 public:
  ProcessorScheduler(std::shared_ptr<ProcessorStore> store, std::shared_ptr<ProcessorEnv> env,
                     boost::asio::any_io_executor executor, SchedulerTimings timings = {});

  ProcessorStore& store() const { return *store_; }
  ProcessorEnv& env() const { return *env_; }
  const std::shared_ptr<ProcessorEnv>& env_ptr() const { return env_; }
  const SchedulerTimings& timings() const { return timings_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // A copy of the state (tests, holds).
  SchedulerState state_copy() const;

  // Internal to the scheduler's own operations.
  std::mutex& state_mutex() const { return mutex_; }
  SchedulerState& state() { return state_; }

 private:
  std::shared_ptr<ProcessorStore> store_;
  std::shared_ptr<ProcessorEnv> env_;
  boost::asio::any_io_executor executor_;
  SchedulerTimings timings_;
  mutable std::mutex mutex_;
  SchedulerState state_;
};

// Starts one pass as a detached task (nothing before start-up recovery ran).
void spawn_processor_scheduler(std::shared_ptr<ProcessorScheduler> s);
// The pass itself (exposed for tests).
boost::asio::awaitable<void> processor_scheduler_task(std::shared_ptr<ProcessorScheduler> s);
// Runs one queued job to its end.
boost::asio::awaitable<std::expected<void, ProcessorError>> run_processor_job(
    std::shared_ptr<ProcessorScheduler> s, ProcessorJob job);

// Loads the store, re-queues jobs left running ("interrupted"), marks the
// scheduler started and wakes it. Once per Core; later calls succeed at once.
boost::asio::awaitable<std::expected<void, ProcessorError>> ensure_processor_scheduler_started(
    std::shared_ptr<ProcessorScheduler> s);
// One queued job per default provider of the requested capabilities (all
// when none given), reusing stored results and jobs; with `retry`, a
// matching job in error or cancelled is queued again.
boost::asio::awaitable<std::expected<void, ProcessorError>> enqueue_track_analysis(
    std::shared_ptr<ProcessorScheduler> s, std::string track_id,
    std::optional<std::vector<Capability>> capabilities, bool retry);
// Start, enqueue and wake in a detached task; errors are dropped.
void analyze_track_in_background(std::shared_ptr<ProcessorScheduler> s, std::string track_id);
// Cancels the track's queued and running jobs (a running one on its
// provider too) and records them cancelled.
boost::asio::awaitable<std::expected<void, ProcessorError>> cancel_track_processor_jobs(
    std::shared_ptr<ProcessorScheduler> s, std::string track_id);

// Keeps a provider's jobs from starting while it lives; dropping it ends
// this hold (holds are counted per id) and asks for a pass.
class ProcessorHoldLease {
 public:
  ProcessorHoldLease(std::shared_ptr<ProcessorScheduler> s, std::string provider_id);
  ~ProcessorHoldLease();
  ProcessorHoldLease(const ProcessorHoldLease&) = delete;
  ProcessorHoldLease& operator=(const ProcessorHoldLease&) = delete;
  const std::string& provider_id() const { return provider_id_; }

 private:
  std::shared_ptr<ProcessorScheduler> scheduler_;
  std::string provider_id_;
};

// Holds the provider and asks its running job, if any, to cancel; does not
// wait for the job to end.
boost::asio::awaitable<std::unique_ptr<ProcessorHoldLease>> hold_processor_provider(
    std::shared_ptr<ProcessorScheduler> s, std::string provider_id);
// The hold before a processor plugin changes: hold_processor_provider, then
// wait (checking every hold_check_ms) until no job of that provider runs.
boost::asio::awaitable<std::unique_ptr<ProcessorHoldLease>> begin_processor_change(
    std::shared_ptr<ProcessorScheduler> s, std::string provider_id);

}  // namespace vorel::processors
