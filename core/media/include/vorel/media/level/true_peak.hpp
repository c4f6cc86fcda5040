#pragma once

// True peak by 4x oversampling: a 24-tap Blackman-windowed sinc at the
// quarter positions between samples, and the samples themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorel::media {

// Linear true peak (>= 0) of interleaved samples.
double true_peak_4x(std::span<const double> interleaved, std::size_t channels);

// The 72 interpolation coefficients: [position 0.25, 0.5, 0.75][tap 0..23].
using TruePeakCoefficients = std::array<std::array<double, 24>, 3>;
TruePeakCoefficients true_peak_coefficients();

// true_peak_4x fed block by block: the same result for any split of the
// samples into blocks, with memory independent of their number.
class TruePeakMeter {
 public:
  explicit TruePeakMeter(std::size_t channels);
  // `frames` frames of `channels` interleaved values.
  void push(const double* interleaved, std::size_t frames);
  // The maximum over everything pushed, including the positions after the
  // last sample. Call once.
  double finish();

 private:
  void run(std::size_t frames);

  static constexpr std::size_t kHistory = 23;
  std::size_t channels_;
  TruePeakCoefficients coef_;
  std::uint64_t frames_seen_ = 0;
  // Per channel: 23 samples of history followed by the current block.
  std::vector<std::vector<double>> lanes_;
  std::vector<double> peak_;
};

}  // namespace vorel::media
