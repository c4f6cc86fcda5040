#pragma once

// The file "analysis.v1.json" beside a track's audio: the track's waveform
// analysis with the identity (digest, size, modification time) of the audio
// it was computed from. Written compact, members in a fixed order, with the
// envelope as base64 of little-endian 32-bit float min/max pairs. Read back
// only when every test passes: a refused file gives nothing, never a reason.
//
// Pure functions: no I/O, no state; safe from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/media/analysis.hpp"

namespace vorel::library {

inline constexpr std::string_view kAnalysisFileName = "analysis.v1.json";
inline constexpr std::string_view kAnalyzerName = "vorel-waveform-v1";

struct AudioIdentity {
  std::string sha256;  // 64 lower-case hex digits
  double size = 0;
  double mtime_ms = 0;
};

struct SidecarExpectation {
  std::optional<json::Value> source;  // the record's stored audio facts
  double size = 0;
  double mtime_ms = 0;
};

// Milliseconds since the epoch with the sub-millisecond part kept; 0 before
// the epoch.
double audio_mtime_ms(std::int64_t seconds, std::int64_t nanoseconds);

std::expected<std::string, std::string> write_waveform_sidecar(const media::AudioAnalysis& analysis,
                                                               const AudioIdentity& identity);
std::optional<media::AudioAnalysis> read_waveform_sidecar(std::string_view text,
                                                          const SidecarExpectation& expected);

// Standard alphabet, padded (RFC 4648 section 4); decoding is strict.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorel::library
