/*
 * Compares several installed providers on one WAV track. Starting a benchmark checks all its
 * inputs first, stores a run record, then queues one job per provider that carries the run's id.
 * Reports are not kept here: each is rebuilt by joining the run with the store's current jobs and
 * results, so a later call shows the progress made since. Listing builds one report per stored
 * run, and the export wraps a given report in a versioned envelope.
 */
#include "vorel/processors/benchmark.hpp"

#include <algorithm>

#include "vorel/json/ascii.hpp"
#include "vorel/json/json.hpp"
#include "vorel/processors/settings.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
namespace pa = vorel::processor_api;

// Jobs are matched by benchmark id, but results by audio hash plus provider id and version. A
// result needs no link to the run: one stored earlier for the same audio and provider version is
// included too, while one made from different audio content is left out.
std::expected<json::Value, ProcessorError> processor_benchmark_report(
    const ProcessorStore& store, const ProcessorBenchmarkRun& run) {
  auto jobs = store.jobs();
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  json::Array views;
  for (const ProcessorJob& j : *jobs)
    if (j.benchmark_id && *j.benchmark_id == run.id) views.emplace_back(processor_job_view(j));
  auto results = store.results_for_track(run.track_id);
  if (!results) return std::unexpected(std::move(results.error()));
  json::Array entries;
  for (const ProcessorResultRecord& r : *results) {
    if (r.source_sha256 != run.source_sha256) continue;
    const bool ours = std::any_of(run.providers.begin(), run.providers.end(), [&](const auto& p) {
      return p.id == r.plugin_id && p.version == r.plugin_version;
    });
    if (!ours) continue;
    json::Value entry = pa::processor_result_view_to_value(r);
    entry.as_object().push_back("peakMemoryBytes", json::Value());
    entries.push_back(std::move(entry));
  }
  json::Object o = benchmark_run_to_object(run);
  o.push_back("jobs", json::Value(std::move(views)));
  o.push_back("results", json::Value(std::move(entries)));
  return json::Value(std::move(o));
}

std::expected<std::vector<json::Value>, ProcessorError> list_processor_benchmarks(
    const ProcessorStore& store) {
  auto runs = store.benchmarks();
  if (!runs) return std::unexpected(std::move(runs.error()));
  std::vector<std::pair<std::int64_t, json::Value>> reports;
  for (const ProcessorBenchmarkRun& run : *runs) {
    // A single report that cannot be built fails the whole list; no partial list is returned.
    auto report = processor_benchmark_report(store, run);
    if (!report) return std::unexpected(std::move(report.error()));
    reports.emplace_back(run.created_at, std::move(*report));
  }
  // Newest run first; runs with the same creation time keep the order the store gave them.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<json::Value> out;
  out.reserve(reports.size());
  for (auto& [at, r] : reports) out.push_back(std::move(r));
  return out;
}

asio::awaitable<std::expected<json::Value, std::string>> start_processor_benchmark(
    std::shared_ptr<ProcessorScheduler> s, std::string track_id, std::vector<std::string> ids) {
  if (auto started = co_await ensure_processor_scheduler_started(s); !started)
    co_return std::unexpected(started.error().text());
  // Each pair is compared, so a repeated id is refused even when two different ones are present:
  // {a, b, a} fails just like {a, a}.
  bool repeated = false;
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t k = i + 1; k < ids.size(); ++k) repeated = repeated || ids[i] == ids[k];
  if (ids.size() < 2 || repeated)
    co_return std::unexpected("choose at least two different installed providers to benchmark");
  ProcessorEnv& env = s->env();
  auto media = co_await env.resolve_track_media(track_id);
  if (!media || !json::ascii_iequals(media->audio_format, "wav"))
    co_return std::unexpected("choose an available WAV track to benchmark");
  auto digest = co_await env.sha256_file(media->audio_path);
  if (!digest) co_return std::unexpected(digest.error().text());
  auto settings = s->store().settings();
  if (!settings) co_return std::unexpected(settings.error().text());

  std::vector<ProcessorProviderInfo> providers;
  for (const std::string& id : ids) {
    auto info = co_await env.describe_provider(id);
    if (!info) co_return std::unexpected("benchmark processor is unavailable: " + id);
    std::optional<ProcessorAcknowledgement> ack;
    if (auto it = settings->acknowledgements.find(id); it != settings->acknowledgements.end())
      ack = it->second;
    // The job below asks for all of a provider's capabilities, so each one has to pass with the
    // stored acknowledgement, if there is one. A refusal here ends the start before anything has
    // been written to the store.
    for (Capability cap : info->capabilities) {
      if (auto ok = check_provider_selection(info, cap, ack); !ok)
        co_return std::unexpected(ok.error());
    }
    providers.push_back(std::move(*info));
  }

  ProcessorBenchmarkRun run;
  run.id = env.new_job_id();
  run.track_id = track_id;
  run.source_sha256 = *digest;
  run.created_at = run.updated_at = env.now_unix_ms();
  for (const ProcessorProviderInfo& p : providers)
    run.providers.push_back({p.id, p.name, p.version, p.capabilities, p.legal_status});
  // The run is put and saved before the first job is stored, so a job's benchmark_id refers to a
  // run already on record.
  if (auto put = s->store().put_benchmark(run); !put) co_return std::unexpected(put.error().text());
  if (auto saved = co_await s->store().save(); !saved)
    co_return std::unexpected(saved.error().text());
  // One hash of an empty configuration serves all the jobs, so they differ by provider and not by
  // settings.
  const std::string config_hash = compute_config_hash({});
  for (const ProcessorProviderInfo& p : providers) {
    ProcessorJob job;
    job.id = env.new_job_id();
    job.track_id = run.track_id;
    job.capabilities = p.capabilities;
    job.plugin_id = p.id;
    job.plugin_version = p.version;
    job.benchmark_id = run.id;
    job.created_at = job.updated_at = run.created_at;
    job.source_sha256 = run.source_sha256;
    job.config_hash = config_hash;
    if (auto saved = co_await s->store().store_job(std::move(job)); !saved)
      co_return std::unexpected(saved.error().text());
  }
  // Built before the scheduler is spawned below, from the stored jobs.
  auto report = processor_benchmark_report(s->store(), run);
  if (!report) co_return std::unexpected(report.error().text());
  spawn_processor_scheduler(s);
  co_return std::move(*report);
}

// The export time is passed in instead of being read from a clock, so the caller decides what the
// text says.
std::string serialize_benchmark_export(const json::Value& report, std::int64_t exported_at) {
  json::Object o;
  o.push_back("schemaVersion", json::Value(1));
  o.push_back("exportedAt", json::Value::from_i64(exported_at));
  o.push_back("benchmark", report);
  return json::json_to_indented_string(json::Value(std::move(o)), 2);
}

}  // namespace vorel::processors
