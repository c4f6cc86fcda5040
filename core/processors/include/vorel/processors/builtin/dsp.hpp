#pragma once

// The built-in tempo and key detectors on mono audio: spectral-flux onsets
// with a harmonic autocorrelation for tempo, a pitch-class profile matched
// against the Krumhansl-Kessler key profiles for key.
//
// The arithmetic is fixed so that an independent implementation gets the
// same bits: double precision throughout, sums left to right in index
// order, complex products written out, no fused multiply-add (the module
// builds with -ffp-contract=off), cos/sin/log2/sqrt/hypot/floor/ceil from
// the C library.
//
// Pure functions of their inputs; any thread, several at once. A detector
// given a stop flag looks at it between frames and between lags and, once
// it is set, ends with kStoppedMessage (its caller drops that outcome).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorel/processor_api/values.hpp"

namespace vorel::processors {

inline constexpr const char* kStoppedMessage = "analysis stopped";

// Periodic Hann window of `size` weights: 0.5 - 0.5 * cos(2 * pi * n / size).
std::vector<double> hann_window(std::size_t size);

// The magnitudes of bins 0 .. W/2 - 1 of the windowed frame starting at
// `start` (samples past the end count as 0); W = window.size(), a power of two.
std::vector<double> frame_magnitudes(std::span<const float> samples, std::size_t start,
                                     std::span<const double> window);

// An in-place radix-2 decimation-in-time FFT of one size (a power of two):
// the bit-reversal swaps and each stage's running twiddles, computed once.
struct FftPlan {
  explicit FftPlan(std::size_t size);
  void run(double* re, double* im) const;

  std::size_t size;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps;
  std::vector<double> twiddle_re, twiddle_im;  // stage after stage
};

// Reuses its window, plan and scratch arrays for every frame of one
// detector call.
class FrameSpectrum {
 public:
  explicit FrameSpectrum(std::size_t size);
  // The first `bins` magnitudes (all W/2 by default; a caller that reads
  // only the lower bins saves the rest).
  void magnitudes(std::span<const float> samples, std::size_t start, std::vector<double>& out,
                  std::size_t bins = static_cast<std::size_t>(-1));
  std::span<const double> window() const { return window_; }

 private:
  std::vector<double> window_;
  FftPlan plan_;
  std::vector<double> re_, im_;
};

// Fails with "audio is too short for tempo analysis", "audio has no
// measurable onsets" or "audio has no stable tempo".
std::expected<processor_api::BpmDetectionValueV1, std::string> estimate_tempo(
    std::span<const float> samples, double sample_rate, const std::atomic<bool>* stop = nullptr);

// Fails with "audio is too short for key analysis" or "audio has no tonal content".
std::expected<processor_api::KeyDetectionValueV1, std::string> estimate_key(
    std::span<const float> samples, double sample_rate, const std::atomic<bool>* stop = nullptr);

// Correlation coefficient of two 12-value lists; 0 when undefined.
double pearson_correlation(std::span<const double, 12> x, std::span<const double, 12> y);

// The Krumhansl-Kessler probe-tone ratings, tonic first.
extern const double kMajorProfile[12];
extern const double kMinorProfile[12];

}  // namespace vorel::processors
