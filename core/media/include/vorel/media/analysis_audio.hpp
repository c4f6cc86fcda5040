#pragma once

// Mono 44.1 kHz float samples for the built-in tempo and key detectors: the
// mean of all channels, at most the first 480 seconds, resampled linearly.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vorel/media/wav.hpp"

namespace vorel::media {

inline constexpr std::uint32_t kAnalysisAudioRateHz = 44100;
inline constexpr std::uint64_t kAnalysisAudioMaxFileBytes = 536870912;
inline constexpr std::uint64_t kAnalysisAudioMaxSeconds = 480;

struct AnalysisAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate_hz = kAnalysisAudioRateHz;
};

// A failure with its text; `file_system` when reading the file failed (the
// text is then the read failure's), otherwise a general failure.
struct AnalysisAudioError {
  bool file_system = false;
  std::string message;
  const std::string& text() const { return message; }
};

// Reads the file within the size limit (through a bounded buffer) and
// decodes it.
std::expected<AnalysisAudio, AnalysisAudioError> load_analysis_audio(const std::string& path);

std::expected<AnalysisAudio, AnalysisAudioError> decode_wav_for_analysis(
    std::span<const std::uint8_t> bytes);
// The same, with the samples written into `storage` (cleared first): a caller decoding a batch of
// files hands back the previous result's samples so their memory is reused, not touched anew.
std::expected<AnalysisAudio, AnalysisAudioError> decode_wav_for_analysis(
    std::span<const std::uint8_t> bytes, std::vector<float> storage);

std::expected<AnalysisAudio, AnalysisAudioError> decode_analysis_audio(
    std::span<const std::uint8_t> bytes, const WavFacts& facts);

// Linear interpolation from `source_rate_hz` to 44.1 kHz.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t source_rate_hz);

}  // namespace vorel::media
