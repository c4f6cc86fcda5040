#pragma once

// What the page's media element made of a track (its duration and seekable
// range), checked strictly and set beside what the library knows, for one
// information line in the log. Pure functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"

namespace vorel::media {

struct BrowserMediaFacts {
  double duration_sec = 0;
  bool seekable = false;
  std::optional<double> seekable_start_sec;
  std::optional<double> seekable_end_sec;
};

struct BrowserMediaError {
  enum class Kind { Duration, SeekableState, SeekableRange };
  Kind kind = Kind::Duration;
  // "browser media duration must be finite and positive", ...
  std::string_view text() const;
};

// What the library knows of the track's length.
struct TrackDurationFacts {
  std::optional<double> requested_duration_sec;
  std::optional<double> duration_sec;  // the stored one
  struct Wav {
    double duration_sec = 0;
    double sample_rate_hz = 0;
  };
  std::optional<Wav> wav;  // from the stored WAV facts
};

struct MediaObservation {
  std::string track_id;
  std::optional<double> requested_duration_sec;
  std::optional<double> container_duration_sec;
  double browser_duration_sec = 0;
  std::optional<double> duration_delta_sec;
  std::optional<bool> within_one_frame;
  bool seekable = false;
  std::optional<double> seekable_start_sec;
  std::optional<double> seekable_end_sec;
};

// `report` may be anything; only an object can pass.
std::expected<BrowserMediaFacts, BrowserMediaError> check_browser_media_facts(
    const json::Value* report);
std::expected<MediaObservation, BrowserMediaError> build_media_observation(
    std::string_view track_id, const TrackDurationFacts& track, const BrowserMediaFacts& facts);
// Compact JSON, members in order, absent ones left out, floats as floats.
std::string write_media_observation(const MediaObservation& observation);

}  // namespace vorel::media
