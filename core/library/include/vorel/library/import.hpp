#pragma once

// A finished take entering the library: a new track folder with the take as
// audio.wav, its output level measured, its record saved, its analysis and
// the processor host's default processing started.
//
// The audio is durable before its record: it is written to a temporary file
// in the new folder, synced, renamed to audio.wav and the folder synced, and
// only then is the record inserted (with a synced save). A crash in between
// leaves a complete audio.wav without a record, which the next start adopts.
// Coroutine; file work and the measurement run on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/generate_request.hpp"
#include "vorel/library/error.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::library {

struct LibraryService;

struct GeneratedTrack {
  std::vector<std::uint8_t> audio;   // the whole RIFF/WAVE file of the take
  contract::GenerateRequest request;  // the take's request
  media::WavFacts facts;              // read by the engine host from `audio`
  std::optional<std::string> engine_plugin_id;
  std::optional<std::string> engine_plugin_version;  // kept only with a plugin id
  std::optional<std::string> generation_job_id;
};

// The new track's id. A config that cannot be turned into JSON fails before
// anything is touched; later failures leave the folder (and from the write
// on, a complete audio.wav) without a record.
boost::asio::awaitable<std::expected<std::string, LibraryError>> import_generated_track(
    std::shared_ptr<LibraryService> service, GeneratedTrack take);

}  // namespace vorel::library
