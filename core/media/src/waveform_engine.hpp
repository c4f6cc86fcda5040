#pragma once

// The waveform analysis as one pass over decoded sample blocks: the envelope,
// whole-file peak/RMS/clipping and the audible-bounds rule fed one window at
// a time. Memory is the bucket lists plus one accumulator per channel.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorel/media/analysis.hpp"

namespace vorel::media::detail {

// Scaled sum of squares: the largest magnitude seen and the sum of squared
// ratios to it, so that neither overflows nor loses small values.
struct ScaledSquares {
  double scale = 0.0;
  double sum = 0.0;
  void add(double a) {
    if (a > scale) {
      const double r = scale / a;
      sum = sum * (r * r) + 1.0;
      scale = a;
    } else {
      const double r = a / scale;
      sum = sum + r * r;
    }
  }
};

class WaveformEngine {
 public:
  // facts must have passed check_waveform_limits with bucket_limit.
  WaveformEngine(const WavFacts& facts, std::uint64_t bucket_limit);
  void push(const double* interleaved, std::size_t frames);
  AudioAnalysis finish();

 private:
  struct ChannelWindow {
    ScaledSquares squares;
    std::uint64_t count = 0;
  };
  void flush_window();
  void process_run(const double* x, std::size_t frames);
  std::uint64_t bucket_boundary(std::uint64_t index) const;

  WavFacts facts_;
  std::uint32_t channels_;
  std::uint64_t buckets_;
  std::vector<double> min_;
  std::vector<double> max_;
  std::uint64_t bucket_ = 0;
  std::uint64_t bucket_end_ = 0;
  std::uint64_t window_;
  std::uint64_t window_pos_ = 0;
  std::vector<ChannelWindow> channel_;
  // Scratch of one piece of a run: magnitudes (interleaved, then one
  // channel) and the terms of the scaled sums.
  std::vector<double> mag_, lane_, terms_, channel_terms_, sums_;
  std::vector<std::uint8_t> rising_, channel_rising_;
  AudibleBoundsDetector detector_;
  std::uint64_t frame_ = 0;
  ScaledSquares whole_;
  std::uint64_t finite_ = 0;
  std::uint64_t clipped_ = 0;
  double peak_ = 0.0;
};

}  // namespace vorel::media::detail
