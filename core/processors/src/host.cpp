/*
 * Answers questions about jobs, results and detected facts per track, and handles the choice of
 * default providers and the start of the host. The queries read the store and hand its errors on
 * unchanged. The two coroutines also wake the scheduler, after start-up and after a changed
 * default. Start-up has a fixed order: load the store, start the scheduler, then fill in defaults
 * for a fresh store.
 */
#include "vorel/processors/host.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
namespace pa = vorel::processor_api;

std::expected<std::vector<json::Object>, ProcessorError> processor_jobs_for_track(
    const ProcessorHost& host, const std::string& track_id) {
  auto jobs = host.store().jobs();
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  std::vector<json::Object> out;
  // Keeps the order of the store; a track without jobs gives an empty vector, not an error.
  for (const ProcessorJob& j : *jobs)
    if (j.track_id == track_id) out.push_back(processor_job_view(j));
  return out;
}

std::expected<std::vector<ProcessorResultRecord>, ProcessorError> processor_results_for_track(
    const ProcessorHost& host, const std::string& track_id) {
  return host.store().results_for_track(track_id);
}

std::expected<std::optional<DetectedTrackFacts>, ProcessorError> detected_facts_for_track(
    const ProcessorHost& host, const std::string& track_id) {
  auto results = host.store().results_for_track(track_id);
  if (!results) return std::unexpected(std::move(results.error()));
  auto settings = host.store().settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The defaults take part because a track can hold results from several providers.
  return detected_track_facts(*results, settings->defaults);
}

std::expected<std::map<std::string, DetectedTrackFacts>, ProcessorError>
detected_facts_for_all_tracks(const ProcessorHost& host) {
  // Settings are read once, so one set of defaults applies to all tracks.
  auto settings = host.store().settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto results = host.store().results();
  if (!results) return std::unexpected(std::move(results.error()));
  std::map<std::string, std::vector<ProcessorResultRecord>> groups;
  // Results for tracks A, B, A become A with two records and B with one, each group in stored
  // order.
  for (ProcessorResultRecord& r : *results) groups[r.track_id].push_back(std::move(r));
  std::map<std::string, DetectedTrackFacts> out;
  for (const auto& [track, rs] : groups)
    if (auto f = detected_track_facts(rs, settings->defaults)) out.emplace(track, *f);
  return out;
}

// Checks the choice, stores it, wakes the scheduler and returns the new settings view. A missing
// or empty provider id skips the check; enqueue_track_analysis passes over a capability whose
// default is missing or empty.
asio::awaitable<std::expected<json::Value, std::string>> set_default_provider(
    std::shared_ptr<ProcessorHost> host, Capability capability,
    std::optional<std::string> provider_id) {
  if (provider_id && !provider_id->empty()) {
    auto info = co_await host->env().describe_provider(*provider_id);
    // Stays empty when the provider is unknown or has no stored acknowledgement;
    // check_provider_selection judges both cases.
    std::optional<ProcessorAcknowledgement> ack;
    if (info) {
      auto settings = host->store().settings();
      if (!settings) co_return std::unexpected(settings.error().text());
      if (auto it = settings->acknowledgements.find(*provider_id);
          it != settings->acknowledgements.end())
        ack = it->second;
    }
    if (auto ok = check_provider_selection(info, capability, ack); !ok)
      co_return std::unexpected(ok.error());
  }
  std::string name(pa::capability_name(capability));
  if (auto set = co_await host->store().set_default(std::move(name), std::move(provider_id)); !set)
    co_return std::unexpected(set.error().text());
  if (auto settings = host->store().settings(); !settings)
    co_return std::unexpected(settings.error().text());
  spawn_processor_scheduler(host->scheduler());
  auto view = co_await processor_settings_view(host->env(), host->store());
  if (!view) co_return std::unexpected(view.error().text());
  co_return std::move(*view);
}

asio::awaitable<std::expected<void, std::string>> start_processor_host(
    std::shared_ptr<ProcessorHost> host) {
  co_await host->store().load();
  // Taken right after loading, so the writes that follow cannot change the decision below.
  const bool fresh = host->store().fresh();
  if (auto started = co_await ensure_processor_scheduler_started(host->scheduler()); !started)
    co_return std::unexpected(started.error().text());
  // Needed when the scheduler was already started, as ensure_processor_scheduler_started then
  // returns without waking it.
  spawn_processor_scheduler(host->scheduler());
  if (fresh) {
    for (Capability c : {Capability::BpmDetect, Capability::KeyDetect}) {
      std::optional<std::string> dsp(kBuiltinDsp);
      // Uses the same path as a later choice, so the provider check applies here too. A failure
      // ends start-up with an error although the scheduler is already running.
      auto set = co_await set_default_provider(host, c, std::move(dsp));
      if (!set) co_return std::unexpected(set.error());
    }
  }
  co_return std::expected<void, std::string>();
}

}  // namespace vorel::processors
