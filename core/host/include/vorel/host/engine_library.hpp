#pragma once

// The engine host's library callbacks: how an engine driver hands a finished
// take to the track library. The order for one take is
//   1. import_generated_track  -> the new track's id
//   2. record_generation       -> generation.json beside the track
//   3. remember_prompt         -> the prompt counted (result may be dropped)
// Each answers success or the failure text to show for the take; none throws.
//
// Threading: coroutines on the Core's runtime, callable concurrently from any
// task; each waits for the library's one-time start-up first. The service is
// shared: the callbacks keep it alive while they run.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/generate_request.hpp"
#include "vorel/contract/generation_record.hpp"
#include "vorel/json/value.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::library {
struct LibraryService;
}

namespace vorel::host {

// A finished take as the engine host has checked it.
struct GeneratedTake {
  std::vector<std::uint8_t> audio;    // exactly the RIFF/WAVE container
  contract::GenerateRequest request;  // the take's request
  media::WavFacts facts;              // the facts of `audio` (media::parse_wav_facts)
  std::optional<std::string> engine_plugin_id;
  std::optional<std::string> engine_plugin_version;
  std::optional<std::string> generation_job_id;  // the queue's job id
};

// Stores the take as a new track (audio.wav durable before its record,
// output level measured, analysis started); answers the track id.
boost::asio::awaitable<std::expected<std::string, std::string>> import_generated_track(
    std::shared_ptr<library::LibraryService> service, GeneratedTake take);

// Writes the track's generation.json from the engine's record of the take
// and starts the track's analysis, whose summary is added to the record.
// Failures: "unknown track <id>", the evidence messages ("generation
// evidence has no jobId", ...), "invalid generation provenance",
// "generation provenance exceeds its size limit", or an I/O error's text.
boost::asio::awaitable<std::expected<void, std::string>> record_generation(
    std::shared_ptr<library::LibraryService> service, std::string track_id,
    contract::GenerationRecord evidence);
// The same with the evidence as its JSON object (members as
// contract::write_generation_record writes them).
boost::asio::awaitable<std::expected<void, std::string>> record_generation_json(
    std::shared_ptr<library::LibraryService> service, std::string track_id,
    json::Value evidence);

// Counts one more use of the prompt in the library's prompt list (or adds
// it) and saves library.json. A blank prompt succeeds without a change.
boost::asio::awaitable<std::expected<void, std::string>> remember_prompt(
    std::shared_ptr<library::LibraryService> service, std::string prompt);

}  // namespace vorel::host
