#pragma once

// A short measurement of each finished stem file: format facts, peak and RMS
// level in dB (one decimal), a coarse waveform, silence, and for a stem that
// is not silent its tempo or its key from the built-in detectors.
//
// Blocking: read and decode whole files; callers run it on the blocking
// pool under a time limit of their own. Shares nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorel/processor_api/values.hpp"

namespace vorel::host {

inline constexpr std::uint64_t kStemPeakBuckets = 480;
inline constexpr double kStemSilenceDb = -55.0;
inline constexpr double kStemLevelFloorDb = -120.0;

enum class StemMeasureKind : std::uint8_t { Tempo, Key };

struct StemPeaks {
  std::vector<double> min;
  std::vector<double> max;
  friend bool operator==(const StemPeaks&, const StemPeaks&) = default;
};

struct StemMeasuredBpm {
  double value = 0;
  double confidence = 0;
  friend bool operator==(const StemMeasuredBpm&, const StemMeasuredBpm&) = default;
};

struct StemMeasuredKey {
  processor_api::CanonicalKeyPitchClass pitch_class = processor_api::CanonicalKeyPitchClass::C;
  processor_api::KeyMode mode = processor_api::KeyMode::Major;
  double confidence = 0;
  friend bool operator==(const StemMeasuredKey&, const StemMeasuredKey&) = default;
};

struct StemFileMeasurement {
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
  double duration_sec = 0;
  double peak_db = kStemLevelFloorDb;
  double rms_db = kStemLevelFloorDb;
  bool silent = true;  // rmsDb below -55
  StemPeaks peaks;     // per bucket, rounded to 3 decimals, at most 480 each
  std::variant<std::monostate, StemMeasuredBpm, StemMeasuredKey> measured;  // none when silent
  StemMeasureKind kind = StemMeasureKind::Tempo;
  friend bool operator==(const StemFileMeasurement&, const StemFileMeasurement&) = default;
};

// dB of an amplitude, rounded to one decimal (halves up), floored at -120;
// amplitudes that are not numbers or at most 0.000001 give -120.
double stem_level_db(double amplitude);

// An envelope value rounded to 3 decimals, halves up (-0.0625 gives -0.062).
double round_stem_peak(double v);

// One file's bytes; fails with the waveform analysis', the decoder's or the
// detector's text.
std::expected<StemFileMeasurement, std::string> measure_stem_file(
    StemMeasureKind kind, std::span<const std::uint8_t> bytes);

struct StemFileRequest {
  std::string path;
  StemMeasureKind kind = StemMeasureKind::Tempo;
};

// Every file in order; the first failure (a read failure's text included)
// ends the batch.
std::expected<std::vector<StemFileMeasurement>, std::string> measure_stem_files(
    const std::vector<StemFileRequest>& files);

// One open stem file, read from its start through its descriptor.
struct StemFdRequest {
  int fd = -1;
  StemMeasureKind kind = StemMeasureKind::Tempo;
};

// Every file in order, read through its descriptor (at most 512 MiB each).
// `stop` is tested between files and between a file's steps; once set the
// batch ends with "stem measurement timed out".
std::expected<std::vector<StemFileMeasurement>, std::string> measure_stem_fds(
    const std::vector<StemFdRequest>& files, const std::atomic<bool>& stop);

}  // namespace vorel::host
