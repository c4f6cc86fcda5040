/*
 * Assembles what a client sees of one track: its record, where it came from, its audio analysis
 * and the processor output. The read paths start from checked_track, so a bad id or audio path
 * ends them before any analysis is asked for. track_detail gathers the parts into a TrackDetail
 * and serialize_track_detail turns that into JSON, while track_analysis and track_audio_path
 * return a single part. observe_track_media goes the other way: it takes facts reported by a
 * browser, checks them against the library's own and logs the outcome.
 */
#include "vorel/library/detail.hpp"

#include <algorithm>
#include <variant>

#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/provenance.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/verbs.hpp"
#include "vorel/media/analysis_json.hpp"
#include "vorel/media/browser_media.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::library {

namespace asio = boost::asio;

namespace {

// The track with its audio path checked: get_track, then
// track_with_audio_path.
asio::awaitable<std::expected<TrackRecord, LibraryError>> checked_track(
    std::shared_ptr<LibraryService> service, std::string id) {
  auto track = co_await get_track(service, std::move(id));
  if (!track) co_return std::unexpected(std::move(track.error()));
  co_return co_await track_with_audio_path(service, std::move(*track));
}

// The track's analysis job, shared with every other caller; a library
// without a supervisor has no analysis to offer.
asio::awaitable<AnalysisOutcome> analyze(LibraryService& service, TrackRecord track) {
  if (!service.analysis) co_return AnalysisOutcome(analysis_failed_error());
  co_return co_await request_track_analysis(service.analysis, std::move(track));
}

}  // namespace

std::string_view track_provenance_text(TrackProvenance p) {
  switch (p) {
    case TrackProvenance::Recorded:
      return "recorded";
    case TrackProvenance::Imported:
      return "imported";
    case TrackProvenance::Legacy:
      break;
  }
  // Reached for Legacy and for a value outside the enum, so the text is never empty.
  return "legacy";
}

// Consumes the detail, whose strings and lists are moved out. Track and provenance are written in
// every case; the other members are left out when unset or empty, so a reader must take a missing
// "processorJobs" as no jobs.
json::Value serialize_track_detail(TrackDetail&& d) {
  json::Object o;
  o.push_back("track", serialize_library_track(std::move(d.track)));
  o.push_back("provenance", std::string(track_provenance_text(d.provenance)));
  if (d.generation) o.push_back("generation", serialize_generation_record(*d.generation));
  if (d.analysis) o.push_back("analysis", media::serialize_audio_analysis(*d.analysis));
  if (d.analysis_error) o.push_back("analysisError", std::move(*d.analysis_error));
  if (!d.processor_results.empty())
    o.push_back("processorResults", json::Value(std::move(d.processor_results)));
  if (!d.processor_jobs.empty())
    o.push_back("processorJobs", json::Value(std::move(d.processor_jobs)));
  return json::Value(std::move(o));
}

// Fails only when the track itself cannot be had. A failed analysis goes into analysis_error and
// the rest of the detail is still returned.
asio::awaitable<std::expected<TrackDetail, LibraryError>> track_detail(
    std::shared_ptr<LibraryService> service, std::string id, bool include_analysis) {
  auto track = co_await checked_track(service, std::move(id));
  if (!track) co_return std::unexpected(std::move(track.error()));

  TrackDetail detail;
  // Read before the analysis, because whether a generation record exists decides below if the
  // summary is recorded and which provenance is given.
  auto first = co_await read_generation_record_typed(*service, *track);
  if (include_analysis) {
    // The track is copied into the analysis because it is needed again below; track_analysis can
    // move it, as that is its last use.
    AnalysisOutcome outcome = co_await analyze(*service, *track);
    if (auto* error = std::get_if<TrackAnalysisError>(&outcome)) {
      detail.analysis_error = error->message;
    } else {
      detail.analysis = std::get<media::AudioAnalysis>(std::move(outcome));
      if (first) {
        auto summarised = co_await record_analysis_summary(*service, *track, *detail.analysis);
        // The analysis stays set here, so a detail can carry both an analysis and an error: the
        // result is good, only storing its summary failed.
        if (!summarised) detail.analysis_error = summarised.error().text();
      }
    }
  }
  if (first) {
    // Read again because record_analysis_summary ran in between, so the caller gets the state
    // after it. If this second read yields nothing, the first one is used.
    auto second = co_await read_generation_record_typed(*service, *track);
    detail.generation = second ? std::move(second) : std::move(first);
    detail.provenance = TrackProvenance::Recorded;
  } else {
    // Without a generation record only the tag can tell the origin: tags {"rock", "imported"} give
    // Imported, {"rock"} gives Legacy. The comparison is exact, so "Imported" does not count.
    const bool imported = std::find(track->tags.begin(), track->tags.end(), "imported") !=
                          track->tags.end();
    detail.provenance = imported ? TrackProvenance::Imported : TrackProvenance::Legacy;
  }
  if (service->host) {
    detail.processor_results = service->host->processor_results(track->id);
    detail.processor_jobs = service->host->processor_jobs(track->id);
  }
  detail.track = library_track_from_record(*track);
  co_return detail;
}

// Same route as the analysis part of track_detail, but failures of either step come back as plain
// text and no summary is recorded.
asio::awaitable<std::expected<media::AudioAnalysis, std::string>> track_analysis(
    std::shared_ptr<LibraryService> service, std::string id) {
  auto track = co_await checked_track(service, std::move(id));
  if (!track) co_return std::unexpected(track.error().text());
  AnalysisOutcome outcome = co_await analyze(*service, std::move(*track));
  if (auto* error = std::get_if<TrackAnalysisError>(&outcome))
    co_return std::unexpected(std::move(error->message));
  co_return std::get<media::AudioAnalysis>(std::move(outcome));
}

asio::awaitable<std::expected<std::filesystem::path, LibraryError>> track_audio_path(
    std::shared_ptr<LibraryService> service, std::string id) {
  auto track = co_await checked_track(service, std::move(id));
  if (!track) co_return std::unexpected(std::move(track.error()));
  co_return std::filesystem::path(track->file_path);
}

// Searches the listed tracks instead of using checked_track, because the duration and audio facts
// are taken from the LibraryTrack form. Nothing is stored: an accepted observation ends as one log
// entry.
asio::awaitable<std::expected<void, std::string>> observe_track_media(
    std::shared_ptr<LibraryService> service, std::string id, json::Value observation) {
  auto tracks = co_await list_library_tracks(service);
  if (!tracks) co_return std::unexpected(tracks.error().text());
  auto it = std::find_if(tracks->begin(), tracks->end(),
                         [&](const LibraryTrack& t) { return t.id == id; });
  if (it == tracks->end()) co_return std::unexpected(unknown_track_error(id).text());
  // Facts the library lacks stay unset; the wav part is filled only when the track has audio
  // details.
  media::TrackDurationFacts facts;
  facts.requested_duration_sec = it->requested_duration_sec;
  facts.duration_sec = it->duration_sec;
  if (it->audio)
    facts.wav = media::TrackDurationFacts::Wav{it->audio->duration_sec,
                                               static_cast<double>(it->audio->sample_rate_hz)};
  // The observation comes from outside, so its shape is checked before it is combined with the
  // library's facts.
  auto browser = media::check_browser_media_facts(&observation);
  if (!browser) co_return std::unexpected(std::string(browser.error().text()));
  auto observed = media::build_media_observation(id, facts, *browser);
  if (!observed) co_return std::unexpected(std::string(observed.error().text()));
  storage::log_info("vorel_library::media", "browser media observed",
                    {{"fields", media::write_media_observation(*observed)}});
  co_return std::expected<void, std::string>();
}

}  // namespace vorel::library
