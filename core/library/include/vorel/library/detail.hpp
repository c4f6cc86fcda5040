#pragma once

// One track beyond its list entry: its detail (view, how it came into the
// library, its generation record, optionally its analysis), its analysis
// alone, the verified path of its audio, and the check of what the page's
// player measured against what the library knows of the file.
//
// Coroutines on the runtime; they read the document under its lock through
// the service and do everything else outside it. Only the detail with the
// analysis writes, and only the generation record's summary (under the
// track's lock).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/library/error.hpp"
#include "vorel/library/generation_record.hpp"
#include "vorel/library/views.hpp"
#include "vorel/media/analysis.hpp"

namespace vorel::library {

struct LibraryService;

// The refusal of the desktop-only verbs on the page's verb route.
inline constexpr std::string_view kNativeRequired =
    "native_required: this call needs the desktop shell";

enum class TrackProvenance { Recorded, Legacy, Imported };
// "recorded", "legacy", "imported".
std::string_view track_provenance_text(TrackProvenance p);

struct TrackDetail {
  LibraryTrack track;
  TrackProvenance provenance = TrackProvenance::Legacy;
  std::optional<GenerationRecordV1> generation;
  std::optional<media::AudioAnalysis> analysis;    // asked for and computed
  std::optional<std::string> analysis_error;       // the job's or the summary write's text
  json::Array processor_results;                   // stored tempo and key results; may be empty
  json::Array processor_jobs;                      // the track's processor job views; may be empty
};

// Members track, provenance, generation, analysis, analysisError,
// processorResults, processorJobs; absent ones and empty lists left out.
json::Value serialize_track_detail(TrackDetail&& detail);

// Fails only when the track is unknown or its audio does not verify. With
// the analysis, a track with a valid generation record gets the summary
// written into it before the record is read for the answer.
boost::asio::awaitable<std::expected<TrackDetail, LibraryError>> track_detail(
    std::shared_ptr<LibraryService> service, std::string id, bool include_analysis);

// The analysis, or the display text of the failure (a job's message).
boost::asio::awaitable<std::expected<media::AudioAnalysis, std::string>> track_analysis(
    std::shared_ptr<LibraryService> service, std::string id);

// The canonical path of the track's audio.wav; "unknown track <id>" or the
// refusal of the storage checks.
boost::asio::awaitable<std::expected<std::filesystem::path, LibraryError>> track_audio_path(
    std::shared_ptr<LibraryService> service, std::string id);

// Checks the player's observation of the track and logs it with what the
// library knows ("browser media observed"); the failure text otherwise.
// Changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> observe_track_media(
    std::shared_ptr<LibraryService> service, std::string id, json::Value observation);

}  // namespace vorel::library
