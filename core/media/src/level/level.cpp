/*
 * Measures a WAV's true peak and integrated loudness in one pass and derives the gain that brings
 * the peak down to -1 dBTP. measure gets the file's facts, streams decoded blocks to both meters,
 * then finishes them; output_level_from turns the raw figures into rounded decibels. The two
 * measuring entry points differ in the source they build, memory or file. decode_level_samples
 * takes the same path but keeps the samples.
 */
#include "vorel/media/level/level.hpp"

#include <cmath>

#include "checked_facts.hpp"
#include "decode.hpp"
#include "file_bytes.hpp"
#include "memory_bytes.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/media/level/lufs.hpp"
#include "vorel/media/level/true_peak.hpp"
#include "wav_parse.hpp"

namespace vorel::media {

namespace {

// Both measurements read each decoded block once, so neither the samples
// nor filtered copies of them are ever held whole.
template <class Source>
std::expected<OutputLevel, WaveformAnalysisError> measure(Source& source) {
  auto facts = detail::checked_facts(source, kMaxPeakBuckets);
  if (!facts) return std::unexpected(std::move(facts.error()));
  TruePeakMeter peak(facts->channels);
  // The loudness meter plans its blocks from the total frame count, so the facts must be known
  // before the first push.
  LoudnessMeter loudness(facts->channels, static_cast<double>(facts->sample_rate_hz),
                         facts->frames);
  auto streamed = detail::stream_samples(source, *facts, detail::kBlockFrames,
                                         [&](const double* block, std::size_t frames) {
                                           peak.push(block, frames);
                                           loudness.push(block, frames);
                                         });
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  const double p = peak.finish();
  return output_level_from(p, loudness.finish());
}

double round_half_away(double v) {
  return std::round(v);
}

}  // namespace

// A peak of zero has no decibel value, so true_peak_dbtp is then left as constructed and the gain
// is 0.
OutputLevel output_level_from(double true_peak, std::optional<double> loudness) {
  OutputLevel out;
  if (true_peak > 0.0) {
    const double d = 20.0 * std::log10(true_peak);
    // Adding 0.0 turns a negative zero into a plain one: -0.004 dB rounds to -0.0 and would keep
    // its sign.
    out.true_peak_dbtp = round_half_away(d * 100.0) / 100.0 + 0.0;
    // The gain is never positive, and floor rounds it towards more attenuation. A peak of 0.95 is
    // about -0.446 dB, which asks for -0.554 and gets -0.56; rounding to -0.55 would leave the
    // peak just above -1.
    out.gain_db = std::floor(std::min(-1.0 - d, 0.0) * 100.0) / 100.0 + 0.0;
  } else {
    out.gain_db = 0.0;
  }
  if (loudness) out.loudness_lufs = round_half_away(*loudness * 100.0) / 100.0 + 0.0;
  return out;
}

std::expected<OutputLevel, WaveformAnalysisError> measure_level(
    std::span<const std::uint8_t> bytes) {
  detail::MemoryBytes source(bytes);
  return measure(source);
}

std::expected<OutputLevel, WaveformAnalysisError> measure_level_file(const std::string& path) {
  auto source = detail::FileBytes::open(path);
  if (!source) return std::unexpected(std::move(source.error()));
  return measure(*source);
}

std::expected<LevelSamples, WaveformAnalysisError> decode_level_samples(
    std::span<const std::uint8_t> bytes) {
  detail::MemoryBytes source(bytes);
  auto facts = detail::checked_facts(source, kMaxPeakBuckets);
  if (!facts) return std::unexpected(std::move(facts.error()));
  LevelSamples out;
  out.facts = *facts;
  out.interleaved.reserve(static_cast<std::size_t>(facts->frames * facts->channels));
  auto streamed = detail::stream_samples(
      source, *facts, detail::kBlockFrames, [&](const double* block, std::size_t frames) {
        out.interleaved.insert(out.interleaved.end(), block, block + frames * facts->channels);
      });
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return out;
}

json::Value output_level_json(const OutputLevel& level) {
  // A library document value: every number an f64.
  auto number = [](const std::optional<double>& v) {
    return v ? json::Value::from_f64(*v) : json::Value();
  };
  json::Object o;
  json::ordered_object_insert(o, "truePeakDbtp", number(level.true_peak_dbtp));
  json::ordered_object_insert(o, "loudnessLufs", number(level.loudness_lufs));
  json::ordered_object_insert(o, "gainDb", json::Value::from_f64(level.gain_db));
  return json::Value(std::move(o));
}

}  // namespace vorel::media
