/*
 * Runs queued analysis jobs one at a time. A wake-up tries to claim the pass; the winner takes
 * jobs from the store until none is eligible, while later wake-ups only ask for another scan. Each
 * job is checked, marked Running, started through a client and polled until it ends, and its
 * outcome is written back to the store. The mutex guards the shared flags, holds and cancelled
 * ids, and it is never held across a wait.
 */
#include "vorel/processors/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/json/ascii.hpp"
#include "vorel/processors/providers.hpp"
#include "vorel/processors/results.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
namespace pa = vorel::processor_api;
using Outcome = std::expected<void, ProcessorError>;

namespace {

constexpr std::string_view kSchedulerLogTarget = "vorel_core::processors::scheduler";

bool is_wav(const TrackMedia& m) { return json::ascii_iequals(m.audio_format, "wav"); }

// A2 to A4: claim the pass, or leave a rescan for the running one.
bool claim_pass(ProcessorScheduler& s) {
  std::lock_guard lk(s.state_mutex());
  SchedulerState& st = s.state();
  // A wake-up before the start is dropped without a note; ensure_processor_scheduler_started wakes
  // the scheduler itself once the flag is set.
  if (!st.started) return false;
  if (st.pass_running || st.active_job) {
    st.rescan_requested = true;
    return false;
  }
  st.pass_running = true;
  return true;
}

// Holds the scheduler only weakly during the sleep, so a waiting retry does not keep it alive. The
// environment is passed separately because it is needed before the lock attempt.
asio::awaitable<void> delayed_pass(std::weak_ptr<ProcessorScheduler> weak, std::uint64_t ms,
                                   std::shared_ptr<ProcessorEnv> env) {
  co_await env->sleep_ms(ms);
  auto s = weak.lock();
  if (!s) co_return;
  if (claim_pass(*s)) co_await processor_scheduler_task(s);
}

// Texts are literals: no temporary in the caller's co_await expression.
asio::awaitable<Outcome> fail_processor_job(ProcessorScheduler& s, ProcessorJob job,
                                            ProcessorJobStatus status, const char* code,
                                            const char* message, bool retryable) {
  // Leaves attempts as it is, so a job rejected before its start loses none of its allowed starts.
  job.updated_at = s.env().now_unix_ms();
  job.status = status;
  job.error = pa::ProcessorErrorV1{code, message, retryable};
  co_return co_await s.store().store_job(std::move(job));
}

// Works on a copy, so running stays the unchanged base for each later update and keeps its id,
// attempts and capabilities.
ProcessorJob with_status(const ProcessorJob& running, ProcessorJobStatus status, double progress,
                         std::int64_t now) {
  ProcessorJob j = running;
  j.status = status;
  j.progress = progress;
  j.updated_at = now;
  return j;
}

// H: a started job's failure.
asio::awaitable<Outcome> record_started_failure(ProcessorScheduler& s, const ProcessorJob& running,
                                                const ProcessorError& error) {
  pa::ProcessorErrorV1 record;
  if (error.is_coded()) {
    record = error.coded;
  } else {
    // The detailed text goes only to the log; the stored job gets a general message.
    storage::log_warn(kSchedulerLogTarget, "processor host could not complete analysis",
                      {{"job", running.id}, {"provider", running.plugin_id}, {"error", error.text()}});
    record = {"host_error", "processor host could not complete analysis", true};
  }
  // attempts already includes the start that failed. With a limit of 3, failures of starts 1 and 2
  // queue the job again and the third ends in Error. An error that is not retryable ends it at
  // once.
  const bool again = record.retryable && running.attempts < kMaxJobStarts;
  ProcessorJob j = with_status(running, again ? ProcessorJobStatus::Queued : ProcessorJobStatus::Error,
                               0, s.env().now_unix_ms());
  j.error = std::move(record);
  co_return co_await s.store().store_job(std::move(j));
}

// F and G after the start; gives the error that goes to H, or success.
asio::awaitable<Outcome> follow_job(ProcessorScheduler& s, const ProcessorProviderInfo& provider,
                                    const TrackMedia& media, const std::string& digest,
                                    ProcessorClient& client, const ProcessorJob& running,
                                    std::int64_t started_at) {
  ProcessorEnv& env = s.env();
  // Only providers outside the built-in table get the deadline below; built-in clients receive a
  // time limit of their own in client_for_provider.
  const bool bounded = find_builtin_provider(provider.id) == nullptr;
  for (;;) {
    bool cancel = false;
    {
      // Checked before each poll, so a cancel or a hold takes effect after one poll interval at
      // the latest, plus the time of the calls in between.
      std::lock_guard lk(s.state_mutex());
      cancel = s.state().cancelled_job_ids.contains(running.id) ||
               s.state().held_provider_ids.contains(provider.id);
    }
    if (cancel) {
      auto cancelled = co_await client.cancel(running.id);
      (void)cancelled;
      // A hold ends the job as Cancelled too, so it is not picked up again when the hold is
      // released.
      ProcessorJob ended =
          with_status(running, ProcessorJobStatus::Cancelled, running.progress, env.now_unix_ms());
      co_return co_await s.store().store_job(std::move(ended));
    }
    // With a start at 10000 and a limit of 60000, the first check at 70000 or later ends the job.
    // The client is told to cancel before the error is returned.
    if (bounded && env.now_unix_ms() - started_at >= s.timings().job_deadline_ms) {
      auto cancelled = co_await client.cancel(running.id);
      (void)cancelled;
      co_return std::unexpected(ProcessorError::general("analysis timed out"));
    }
    auto state = co_await client.poll(running.id);
    if (!state) co_return std::unexpected(std::move(state.error()));
    switch (state->kind) {
      case ProcessorJobStateKind::Queued:
      case ProcessorJobStateKind::Running: {
        ProcessorJob progressed =
            with_status(running, ProcessorJobStatus::Running, state->progress, env.now_unix_ms());
        auto saved = co_await s.store().store_job(std::move(progressed));
        // A failed write is treated like a failed analysis: the caller passes it to
        // record_started_failure.
        if (!saved) co_return saved;
        co_await env.sleep_ms(s.timings().poll_ms);
        // Goes on with the polling loop, whereas the break for Done leaves only the switch and
        // falls through to the completion steps.
        continue;
      }
      case ProcessorJobStateKind::Cancelled:
      {
        ProcessorJob ended =
            with_status(running, ProcessorJobStatus::Cancelled, state->progress, env.now_unix_ms());
        co_return co_await s.store().store_job(std::move(ended));
      }
      case ProcessorJobStateKind::Error:
        co_return std::unexpected(ProcessorError::from_coded(state->error));
      case ProcessorJobStateKind::Done:
        break;
    }
    // G: completion.
    auto after = co_await env.sha256_file(media.audio_path);
    // The file is hashed a second time because it may have been edited during the analysis, and
    // the results would then be filed under the wrong digest.
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (*after != digest) {
      co_return std::unexpected(ProcessorError::from_coded(
          {"source_changed", "track audio changed during analysis", true}));
    }
    const std::int64_t computed_at = env.now_unix_ms();
    // Wall-clock time can step back: a start at 1000 and an end at 900 give -100, which is
    // recorded as 0.
    const std::int64_t elapsed = computed_at - started_at;
    // Filled by position, in the order provider id, version, digest, config hash, time, duration.
    ResultProvenance provenance{provider.id,     provider.version, digest, running.config_hash,
                                computed_at, elapsed > 0 ? static_cast<double>(elapsed) : 0.0};
    auto records =
        collect_requested_results(running.track_id, running.capabilities, state->results, provenance);
    if (!records) co_return std::unexpected(std::move(records.error()));
    // Results are added and saved before the job becomes Done. A stop in between leaves a Running
    // job, which the start-up recovery queues again, and not a Done job without results.
    if (auto added = s.store().add_results(*records); !added) co_return added;
    if (auto saved = co_await s.store().save(); !saved) co_return saved;
    ProcessorJob finished = with_status(running, ProcessorJobStatus::Done, 1.0, env.now_unix_ms());
    co_return co_await s.store().store_job(std::move(finished));
  }
}

}  // namespace

ProcessorScheduler::ProcessorScheduler(std::shared_ptr<ProcessorStore> store,
                                       std::shared_ptr<ProcessorEnv> env,
                                       asio::any_io_executor executor, SchedulerTimings timings)
    : store_(std::move(store)),
      env_(std::move(env)),
      executor_(std::move(executor)),
      timings_(timings) {}

// Copies the whole state under the lock, so the caller sees one consistent moment but not later
// changes.
SchedulerState ProcessorScheduler::state_copy() const {
  std::lock_guard lk(mutex_);
  return state_;
}

// May be called at any time and as often as needed: if a pass is running, claim_pass only notes
// the request.
void spawn_processor_scheduler(std::shared_ptr<ProcessorScheduler> s) {
  auto executor = s->executor();
  asio::co_spawn(
      executor,
      [s = std::move(s)]() -> asio::awaitable<void> {
        if (claim_pass(*s)) co_await processor_scheduler_task(s);
      },
      asio::detached);
}

// The caller must have won claim_pass; this coroutine gives the claim back on its normal way out.
// The inner loop runs jobs, and the outer one repeats it when a wake-up came in meanwhile.
asio::awaitable<void> processor_scheduler_task(std::shared_ptr<ProcessorScheduler> s) {
  for (;;) {
    {
      // Cleared before the jobs are read, so a request that arrives during the scan survives and
      // causes another round.
      std::lock_guard lk(s->state_mutex());
      s->state().rescan_requested = false;
    }
    Outcome outcome;
    for (;;) {
      if (!co_await s->env().is_ready()) {
        // The pass ends here without an error and a later one is scheduled, so the claim is not
        // kept during the wait.
        std::weak_ptr<ProcessorScheduler> weak = s;
        asio::co_spawn(s->executor(),
                       delayed_pass(weak, s->timings().not_ready_ms, s->env_ptr()),
                       asio::detached);
        break;
      }
      // Read anew for each job, as the previous run and other callers may have changed the store.
      auto jobs = s->store().jobs();
      if (!jobs) {
        outcome = std::unexpected(std::move(jobs.error()));
        break;
      }
      std::optional<ProcessorJob> next;
      {
        // Choosing the job and publishing it as active_job happen under one lock, so
        // hold_processor_provider cannot slip in between. The first queued job whose provider is
        // not held wins; with nothing eligible, active_job becomes empty.
        std::lock_guard lk(s->state_mutex());
        for (const ProcessorJob& j : *jobs) {
          if (j.status == ProcessorJobStatus::Queued &&
              !s->state().held_provider_ids.contains(j.plugin_id)) {
            next = j;
            break;
          }
        }
        s->state().active_job = next;
      }
      if (!next) break;
      auto ran = co_await run_processor_job(s, std::move(*next));
      {
        std::lock_guard lk(s->state_mutex());
        s->state().active_job.reset();
      }
      // A failed analysis is recorded on its job and counts as success here. An error means that
      // the audio could not be hashed or a job could not be stored, so the pass stops instead of
      // trying the next job.
      if (!ran) {
        outcome = std::move(ran);
        break;
      }
    }
    // The rescan check and the release of the claim share one lock. A wake-up therefore either
    // comes before and is seen here, or comes after and can claim a new pass.
    std::lock_guard lk(s->state_mutex());
    SchedulerState& st = s->state();
    st.active_job.reset();
    // A rescan is not honoured after an error, which keeps a failing store from causing an endless
    // loop.
    if (outcome && st.rescan_requested) continue;
    st.pass_running = false;
    st.rescan_requested = false;
    if (!outcome)
      storage::log_warn(kSchedulerLogTarget, "processor scheduler pass ended", {{"error", outcome.error().text()}});
    co_return;
  }
}

// Takes one job from its checks to a stored outcome. Failures of the analysis are written to the
// job; the returned error is for what could not be checked or stored.
asio::awaitable<Outcome> run_processor_job(std::shared_ptr<ProcessorScheduler> s, ProcessorJob job) {
  ProcessorEnv& env = s->env();
  // D: checks before the start; failures here are not an attempt.
  auto provider = co_await env.describe_provider(job.plugin_id);
  // The job is bound to the version it was queued for, so another installed version counts as
  // unavailable.
  if (provider && provider->version != job.plugin_version) provider.reset();
  bool held = false;
  {
    // A hold can arrive after the job was chosen, so it is checked again here.
    std::lock_guard lk(s->state_mutex());
    held = s->state().held_provider_ids.contains(job.plugin_id);
  }
  if (!provider || held) {
    co_return co_await fail_processor_job(*s, std::move(job), ProcessorJobStatus::Error,
                                          "provider_unavailable",
                                          "selected processor is unavailable", true);
  }
  auto media = co_await env.resolve_track_media(job.track_id);
  // Cancelled and not Error, and marked as not retryable.
  if (!media || !is_wav(*media)) {
    co_return co_await fail_processor_job(*s, std::move(job), ProcessorJobStatus::Cancelled,
                                          "source_unavailable", "track audio is unavailable", false);
  }
  auto digest = co_await env.sha256_file(media->audio_path);
  // Returned without touching the job, which stays Queued for a later pass.
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  // The audio must still be the file that was hashed at queueing, or the result would describe
  // other content.
  if (*digest != job.source_sha256) {
    co_return co_await fail_processor_job(*s, std::move(job), ProcessorJobStatus::Error,
                                          "source_changed", "track audio changed before analysis",
                                          true);
  }

  // E: start.
  std::shared_ptr<ProcessorClient> client = env.client_for_provider(provider->id);
  ProcessorJob running = job;
  running.status = ProcessorJobStatus::Running;
  running.progress = 0;
  // Counted and stored before the client starts, so a start cut off by a shutdown still counts.
  running.attempts = job.attempts + 1;
  running.updated_at = env.now_unix_ms();
  ProcessorJob marking = running;
  if (auto marked = co_await s->store().store_job(std::move(marking)); !marked) {
    // Nothing runs it: the stored job goes back to queued, so a later pass
    // can take it once the store can be saved again.
    (void)s->store().upsert(job);
    co_return marked;
  }
  // Taken after the write above, so the time spent storing the job counts neither towards the
  // deadline nor towards the compute time.
  const std::int64_t started_at = env.now_unix_ms();
  ProcessorJobRequest request;
  request.job_id = job.id;
  request.input = {media->track_id, media->audio_path, *digest};
  request.capabilities = job.capabilities;
  for (const auto& [cap, value] : job.config) request.config.emplace(cap, json::Value(value));

  Outcome followed;
  if (auto started = co_await client->start(std::move(request)); !started) {
    followed = std::unexpected(std::move(started.error()));
  } else {
    followed = co_await follow_job(*s, *provider, *media, *digest, *client, running, started_at);
  }
  // Success here also covers a cancelled job, whose final state follow_job has already stored. A
  // refused start and an error while polling both go to record_started_failure.
  if (followed) co_return followed;
  co_return co_await record_started_failure(*s, running, followed.error());
}

}  // namespace vorel::processors
