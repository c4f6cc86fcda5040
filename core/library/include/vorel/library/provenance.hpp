#pragma once

// Writing and reading a generated track's generation.json: the record built
// from the engine host's evidence and the track's record, the read-back that
// treats every doubtful file as no record, and the analysis summary that each
// successful analysis of the track adds to it.
//
// Both writers take the track's lock (track_lock_for) around their write and
// replace the file with the synced atomic write ("<path>.<uuid>.tmp",
// removed on failure), so a rewrite never loses a record or a summary and a
// crash leaves the old or the new file. Files are read through the track
// folder without following a link at either step. Coroutines; file work on
// the runtime's blocking pool.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/generation_record.hpp"
#include "vorel/json/value.hpp"
#include "vorel/library/error.hpp"
#include "vorel/library/generation_record.hpp"
#include "vorel/library/records.hpp"
#include "vorel/media/analysis.hpp"

namespace vorel::library {

struct LibraryService;

// The engine host's evidence of one finished take, checked.
struct GenerationEvidence {
  std::string job_id;
  json::Value request;
  double started_at = 0;
  double finished_at = 0;
  std::vector<contract::GenerationPhaseTiming> phases;
  std::vector<contract::GenerationTraceEvent> trace;
  std::string resolved_synth_text;
  json::Value effective_request;
  std::string engine_plugin_id;  // empty when the engine gave none
  std::optional<std::string> engine_plugin_version;
};

// Reads the evidence from its JSON object (members engine, jobId, request,
// startedAt, finishedAt, phases, trace, resolvedSynthText, effectiveRequest,
// checked in that order). Failures: "generation evidence has no <key>",
// "generation evidence <key> is not a string", "... is not a number", or
// the reader's message for a phase or trace list that does not read.
std::expected<GenerationEvidence, std::string> read_generation_evidence(
    const json::Value& evidence);

// Builds, checks and writes the track's generation.json. `track` carries the
// checked absolute filePath and its audio facts.
boost::asio::awaitable<std::expected<GenerationRecordV1, LibraryError>>
build_generation_provenance(LibraryService& service, GenerationEvidence evidence,
                            TrackRecord track);

// The stored record when it reads, is within the size limit, passes the
// shape check, names the track and carries its audio facts; else nothing.
boost::asio::awaitable<std::optional<json::Value>> read_generation_record(LibraryService& service,
                                                                          TrackRecord track);
boost::asio::awaitable<std::optional<GenerationRecordV1>> read_generation_record_typed(
    LibraryService& service, TrackRecord track);

// Adds (or refreshes) output.analysis of the track's valid record; a track
// without one is left alone. "generation provenance exceeds its size limit"
// when even an empty recipe list cannot bring it within the limit.
boost::asio::awaitable<std::expected<void, LibraryError>> record_analysis_summary(
    LibraryService& service, TrackRecord track, media::AudioAnalysis analysis);

// The engine host's callback once a take is a track: checks the evidence,
// writes generation.json, then starts (or joins) the track's analysis, whose
// success adds the summary. Answers the failure text for the engine host.
boost::asio::awaitable<std::expected<void, std::string>> record_generation_provenance(
    std::shared_ptr<LibraryService> service, json::Value evidence, std::string track_id);

}  // namespace vorel::library
