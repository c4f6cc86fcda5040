#pragma once

// The output level of a take: integrated loudness, true peak and the gain
// that brings the true peak to -1 dBTP.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::media {

struct OutputLevel {
  std::optional<double> true_peak_dbtp;
  std::optional<double> loudness_lufs;
  double gain_db = 0.0;

  friend bool operator==(const OutputLevel&, const OutputLevel&) = default;
};

// Loudness and true peak of one WAV file in memory, in one pass over the
// samples with memory independent of the file's length.
std::expected<OutputLevel, WaveformAnalysisError> measure_level(
    std::span<const std::uint8_t> bytes);

// The same, read from a file through a bounded buffer. An unreadable file
// fails with "read_failed".
std::expected<OutputLevel, WaveformAnalysisError> measure_level_file(const std::string& path);

struct LevelSamples {
  WavFacts facts;
  std::vector<double> interleaved;
};

// Every sample decoded into one interleaved list.
std::expected<LevelSamples, WaveformAnalysisError> decode_level_samples(
    std::span<const std::uint8_t> bytes);

// OutputLevel from the linear true peak and the loudness, rounded.
OutputLevel output_level_from(double true_peak, std::optional<double> loudness_lufs);

// {"truePeakDbtp", "loudnessLufs", "gainDb"} in that order, null when absent.
json::Value output_level_json(const OutputLevel& level);

}  // namespace vorel::media
