#pragma once

// JSON forms of the waveform analysis: AudioAnalysis and PeakEnvelope are
// only written; AudibleBounds is written as compact text and read back.
// Every float goes through the ECMAScript number rule (2.0 as 2).

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorel/json/record.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/wav_json.hpp"

namespace vorel::media {

constexpr auto json_enum(std::type_identity<AudibleAlgorithm>) {
  return json::enum_texts("sustained-channel-rms-v1");
}

constexpr auto json_enum(std::type_identity<AudibleClassification>) {
  return json::enum_texts("audible", "silent", "indeterminate");
}

constexpr auto json_record(std::type_identity<AudibleBounds>) {
  using namespace vorel::json;
  using B = AudibleBounds;
  return record<B>(
      "AudibleBounds", field("algorithm", &B::algorithm),
      field("openDbfs", &B::open_dbfs, kEcmaNumber),
      field("closeDbfs", &B::close_dbfs, kEcmaNumber), field("windowFrames", &B::window_frames),
      field("openWindows", &B::open_windows), field("closeWindows", &B::close_windows),
      field("attackPadMs", &B::attack_pad_ms, kEcmaNumber),
      field("reverbPadMs", &B::reverb_pad_ms, kEcmaNumber),
      field("classification", &B::classification),
      field("detectedStartFrame", &B::detected_start_frame),
      field("detectedEndFrameExclusive", &B::detected_end_frame_exclusive),
      field("startFrame", &B::start_frame), field("endFrameExclusive", &B::end_frame_exclusive),
      field("leadingSilenceSec", &B::leading_silence_sec, kEcmaNumber),
      field("trailingSilenceSec", &B::trailing_silence_sec, kEcmaNumber),
      // The array form may end before this last field.
      field("audibleDurationSec", &B::audible_duration_sec, kEcmaNumber | kMayBeLeftOff));
}

constexpr auto json_record(std::type_identity<PeakEnvelope>) {
  using namespace vorel::json;
  using P = PeakEnvelope;
  return record<P>("PeakEnvelope", field("frames", &P::frames),
                   field("sampleRateHz", &P::sample_rate_hz),
                   field("durationSec", &P::duration_sec, kEcmaNumber),
                   field("min", &P::min, kEcmaNumber), field("max", &P::max, kEcmaNumber));
}

constexpr auto json_record(std::type_identity<AudioAnalysis>) {
  using namespace vorel::json;
  using A = AudioAnalysis;
  return record<A>("AudioAnalysis", field("version", &A::version), field("source", &A::source),
                   field("peaks", &A::peaks),
                   field("peakAmplitude", &A::peak_amplitude, kEcmaNumber),
                   field("rmsAmplitude", &A::rms_amplitude, kEcmaNumber),
                   field("clippedSamples", &A::clipped_samples), field("audible", &A::audible));
}

// The answer of the analysis verbs: an object in declaration order.
json::Value serialize_audio_analysis(const AudioAnalysis& analysis);

// Appends the compact text of the bounds.
void write_audible_bounds_json(const AudibleBounds& bounds, std::string& out);

std::expected<AudibleBounds, json::Error> read_audible_bounds(std::string_view text);

}  // namespace vorel::media
