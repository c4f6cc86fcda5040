// Job intake and control: start-up recovery, enqueueing, the track
// clean-up and provider holds.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "vorel/json/ascii.hpp"
#include "vorel/processors/scheduler.hpp"
#include "vorel/processors/settings.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
namespace pa = vorel::processor_api;
using Outcome = std::expected<void, ProcessorError>;

// Runs the recovery and opens the scheduler for passes. Once it has succeeded, further calls
// return at the first check; after a failure the flag stays false, so the next call tries again.
asio::awaitable<Outcome> ensure_processor_scheduler_started(std::shared_ptr<ProcessorScheduler> s) {
  {
    std::lock_guard lk(s->state_mutex());
    if (s->state().started) co_return Outcome();
  }
  co_await s->store().load();
  auto jobs = s->store().jobs();
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));
  // A job still stored as Running was cut off, since no pass can run before started is set. It is
  // queued again with its attempts unchanged: a job cut off in its first start keeps 1, and its
  // next start makes that 2.
  for (ProcessorJob& j : *jobs) {
    if (j.status != ProcessorJobStatus::Running) continue;
    j.updated_at = s->env().now_unix_ms();
    j.status = ProcessorJobStatus::Queued;
    j.error = pa::ProcessorErrorV1{"interrupted", "Vorel closed during analysis", true};
    if (auto saved = co_await s->store().store_job(std::move(j)); !saved) co_return saved;
  }
  {
    // Set only after the recovery, because claim_pass refuses passes until then. An earlier pass
    // could start jobs that the loop above would then put back to Queued.
    std::lock_guard lk(s->state_mutex());
    s->state().started = true;
  }
  spawn_processor_scheduler(s);
  co_return Outcome();
}

// Stores the jobs needed to bring a track's analysis up to date, at most one per provider group.
// It only writes to the store; the caller has to wake the scheduler. Tracks without media or with
// a format other than WAV end in success with nothing queued.
asio::awaitable<Outcome> enqueue_track_analysis(std::shared_ptr<ProcessorScheduler> s,
                                                std::string track_id,
                                                std::optional<std::vector<Capability>> capabilities,
                                                bool retry) {
  ProcessorEnv& env = s->env();
  auto media = co_await env.resolve_track_media(track_id);
  if (!media || !json::ascii_iequals(media->audio_format, "wav")) co_return Outcome();
  auto digest = co_await env.sha256_file(media->audio_path);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  auto settings = s->store().settings();
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  // No list means both detections, while an empty list asks for nothing and leaves no groups.
  const std::vector<Capability> wanted =
      capabilities ? *capabilities
                   : std::vector<Capability>{Capability::BpmDetect, Capability::KeyDetect};
  // Capabilities that share a default provider go into one job. If one provider serves both, a
  // single job carries BpmDetect and KeyDetect; with two providers there are two jobs. A vector
  // keeps the order in which the providers were first met.
  std::vector<std::pair<std::string, std::vector<Capability>>> groups;
  for (Capability cap : wanted) {
    auto def = settings->defaults.find(cap);
    if (def == settings->defaults.end() || def->second.empty()) continue;
    auto info = co_await env.describe_provider(def->second);
    if (!info || std::find(info->capabilities.begin(), info->capabilities.end(), cap) ==
                     info->capabilities.end())
      continue;
    auto results = s->store().results_for_track(track_id);
    if (!results) co_return std::unexpected(std::move(results.error()));
    // A stored result counts only if capability, provider, version and audio digest all match, so
    // a provider update or an edited file leads to a new analysis.
    const bool analysed = std::any_of(results->begin(), results->end(), [&](const auto& r) {
      return r.result.capability() == cap && r.plugin_id == info->id &&
             r.plugin_version == info->version && r.source_sha256 == *digest;
    });
    if (analysed) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& e) { return e.first == info->id; });
    if (g == groups.end()) {
      groups.emplace_back(info->id, std::vector<Capability>{cap});
    } else {
      g->second.push_back(cap);
    }
  }

  // Jobs made here carry no configuration of their own, so they all share the hash of the empty
  // one.
  const std::string config_hash = compute_config_hash({});
  for (auto& [provider_id, caps] : groups) {
    // Looked up again because the provider may have gone while the coroutine was suspended. The
    // version found here is the one written into the job.
    auto info = co_await env.describe_provider(provider_id);
    if (!info) {
      co_return std::unexpected(
          ProcessorError::general("processor provider disappeared: " + provider_id));
    }
    auto jobs = s->store().jobs();
    if (!jobs) co_return std::unexpected(std::move(jobs.error()));
    // The capability lists are compared in order, so a job for BpmDetect then KeyDetect does not
    // match a request for KeyDetect then BpmDetect.
    auto found = std::find_if(jobs->begin(), jobs->end(), [&](const ProcessorJob& j) {
      return j.track_id == track_id && j.plugin_id == info->id &&
             j.plugin_version == info->version && j.source_sha256 == *digest &&
             j.config_hash == config_hash && j.capabilities == caps;
    });
    // Without a match a new job is made. A match is reset only when retry is set and the job ended
    // in Error or Cancelled; otherwise it is left alone, which prevents a second job for the same
    // work.
    if (found == jobs->end()) {
      ProcessorJob job;
      job.id = env.new_job_id();
      job.track_id = track_id;
      job.capabilities = caps;
      job.plugin_id = info->id;
      job.plugin_version = info->version;
      job.source_sha256 = *digest;
      job.config_hash = config_hash;
      job.created_at = env.now_unix_ms();
      job.updated_at = env.now_unix_ms();
      if (auto saved = co_await s->store().store_job(std::move(job)); !saved) co_return saved;
    } else if (retry && (found->status == ProcessorJobStatus::Error ||
                         found->status == ProcessorJobStatus::Cancelled)) {
      ProcessorJob again = *found;
      again.updated_at = env.now_unix_ms();
      again.status = ProcessorJobStatus::Queued;
      // The reused job keeps its id, and the zero gives it the full number of starts again in
      // record_started_failure.
      again.attempts = 0;
      again.progress = 0;
      again.error.reset();
      if (auto saved = co_await s->store().store_job(std::move(again)); !saved) co_return saved;
    }
  }
  co_return Outcome();
}

// Returns at once; the work runs detached, and an error in either step ends it without a report to
// the caller.
void analyze_track_in_background(std::shared_ptr<ProcessorScheduler> s, std::string track_id) {
  // Fetched first because s is moved into the lambda within the same call, and the order in which
  // arguments are evaluated is not fixed.
  auto executor = s->executor();
  asio::co_spawn(
      executor,
      [s = std::move(s), track_id = std::move(track_id)]() -> asio::awaitable<void> {
        auto started = co_await ensure_processor_scheduler_started(s);
        if (!started) co_return;
        auto queued = co_await enqueue_track_analysis(s, track_id, std::nullopt, false);
        if (!queued) co_return;
        spawn_processor_scheduler(s);
      },
      asio::detached);
}

// Cancels the Queued and Running jobs of a track and leaves finished ones as they are. The first
// failed write stops the loop, so later jobs may remain uncancelled.
asio::awaitable<Outcome> cancel_track_processor_jobs(std::shared_ptr<ProcessorScheduler> s,
                                                     std::string track_id) {
  auto jobs = s->store().jobs();
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));
  for (ProcessorJob& j : *jobs) {
    if (j.track_id != track_id) continue;
    if (j.status != ProcessorJobStatus::Queued && j.status != ProcessorJobStatus::Running) continue;
    {
      // The id is recorded before the first wait for this job. If a pass picks up the job before
      // Cancelled is stored, follow_job finds the id at the top of its loop and stops it.
      std::lock_guard lk(s->state_mutex());
      s->state().cancelled_job_ids.insert(j.id);
    }
    if (j.status == ProcessorJobStatus::Running) {
      auto client = s->env().client_for_provider(j.plugin_id);
      // The result can be ignored because follow_job also cancels when it sees the recorded id.
      auto cancelled = co_await client->cancel(j.id);
      (void)cancelled;
    }
    j.status = ProcessorJobStatus::Cancelled;
    j.updated_at = s->env().now_unix_ms();
    if (auto saved = co_await s->store().store_job(std::move(j)); !saved) co_return saved;
  }
  co_return Outcome();
}

// Takes over a hold that is already counted. Only hold_processor_provider raises the count, so a
// lease made elsewhere would release a hold that belongs to another.
ProcessorHoldLease::ProcessorHoldLease(std::shared_ptr<ProcessorScheduler> s, std::string id)
    : scheduler_(std::move(s)), provider_id_(std::move(id)) {}

ProcessorHoldLease::~ProcessorHoldLease() {
  {
    std::lock_guard lk(scheduler_->state_mutex());
    auto& held = scheduler_->state().held_provider_ids;
    // The entry must vanish at zero, as the scheduler tests for the key and not for the count.
    // With two leases the count goes from 2 to 1 and the provider stays held; the second release
    // erases it.
    auto it = held.find(provider_id_);
    if (it != held.end() && --it->second <= 0) held.erase(it);
  }
  // Queued jobs of the provider were passed over during the hold, so a new pass has to look for
  // them. The lock is released first, as claim_pass takes the same mutex.
  spawn_processor_scheduler(scheduler_);
}

// Blocks new jobs for a provider and asks its active job to stop, but does not wait for the end;
// begin_processor_change does that.
asio::awaitable<std::unique_ptr<ProcessorHoldLease>> hold_processor_provider(
    std::shared_ptr<ProcessorScheduler> s, std::string provider_id) {
  std::optional<std::string> running;
  {
    // Counting the hold and reading active_job under one lock leaves no gap: a job chosen earlier
    // is seen here, and a later choice sees the hold.
    std::lock_guard lk(s->state_mutex());
    ++s->state().held_provider_ids[provider_id];
    const auto& active = s->state().active_job;
    if (active && active->plugin_id == provider_id) running = active->id;
  }
  // Created before the wait below, so the hold is released even if the coroutine is left early.
  auto lease = std::make_unique<ProcessorHoldLease>(s, provider_id);
  if (running) {
    auto client = s->env().client_for_provider(provider_id);
    auto cancelled = co_await client->cancel(*running);
    (void)cancelled;
  }
  co_return lease;
}

// Returns once no job of the provider is active. While the lease lives none can become active,
// because the scheduler skips held providers when it chooses.
asio::awaitable<std::unique_ptr<ProcessorHoldLease>> begin_processor_change(
    std::shared_ptr<ProcessorScheduler> s, std::string provider_id) {
  auto lease = co_await hold_processor_provider(s, provider_id);
  for (;;) {
    {
      std::lock_guard lk(s->state_mutex());
      const auto& active = s->state().active_job;
      if (!active || active->plugin_id != provider_id) break;
    }
    // The lock is already released here; the scheduler needs it to clear active_job.
    co_await s->env().sleep_ms(s->timings().hold_check_ms);
  }
  co_return lease;
}

}  // namespace vorel::processors
