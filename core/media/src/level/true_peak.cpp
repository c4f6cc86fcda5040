#include "vorel/media/level/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vorel::media {

namespace {

using V8 = double __attribute__((vector_size(64)));
using V8Bits = long long __attribute__((vector_size(64)));

// Always inlined: a helper that passes wide vectors must not be called across
// the target clones of the kernel, whose vector calling conventions differ.
[[gnu::always_inline]] inline V8 load8(const double* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline V8 abs8(V8 v) {
  const V8Bits mask = V8Bits{} + 0x7FFFFFFFFFFFFFFFLL;
  return reinterpret_cast<V8>(reinterpret_cast<V8Bits>(v) & mask);
}

[[gnu::always_inline]] inline V8 max8(V8 a, V8 b) {
  return a > b ? a : b;
}

// Largest |sample| and |interpolated value| over `count` consecutive
// positions; position i reads x[i .. i + 23] with its centre sample at
// x[i + 11]. Each interpolated value is summed tap by tap from tap 0, eight
// positions at once in separate lanes, so every lane rounds exactly as the
// one-position sum does.
__attribute__((target_clones("avx512f", "avx2", "default"))) double peak_kernel(
    const double* x, std::size_t count, const double* coef) {
  V8 best = V8{};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    V8 q1 = V8{};
    V8 q2 = V8{};
    V8 q3 = V8{};
    for (std::size_t j = 0; j < 24; ++j) {
      const V8 s = load8(x + i + j);
      q1 += coef[j] * s;
      q2 += coef[24 + j] * s;
      q3 += coef[48 + j] * s;
    }
    best = max8(best, abs8(load8(x + i + 11)));
    best = max8(best, abs8(q1));
    best = max8(best, abs8(q2));
    best = max8(best, abs8(q3));
  }
  double peak = 0.0;
  for (int lane = 0; lane < 8; ++lane) peak = std::max(peak, best[lane]);
  for (; i < count; ++i) {
    const double* w = x + i;
    peak = std::max(peak, std::fabs(w[11]));
    for (std::size_t p = 0; p < 3; ++p) {
      double sum = 0.0;
      for (std::size_t j = 0; j < 24; ++j) sum += coef[24 * p + j] * w[j];
      peak = std::max(peak, std::fabs(sum));
    }
  }
  return peak;
}

}  // namespace

TruePeakCoefficients true_peak_coefficients() {
  constexpr double kPositions[3] = {0.25, 0.5, 0.75};
  constexpr double pi = std::numbers::pi;
  TruePeakCoefficients c{};
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t j = 0; j < 24; ++j) {
      const double h = kPositions[p] - (static_cast<double>(j) - 11.0);
      const double sinc = h == 0.0 ? 1.0 : std::sin(pi * h) / (pi * h);
      const double window =
          0.42 + 0.5 * std::cos(pi * h / 12.0) + 0.08 * std::cos(2.0 * pi * h / 12.0);
      c[p][j] = window * sinc;
    }
  }
  return c;
}

TruePeakMeter::TruePeakMeter(std::size_t channels)
    : channels_(channels),
      coef_(true_peak_coefficients()),
      lanes_(channels, std::vector<double>(kHistory, 0.0)),
      peak_(channels, 0.0) {}

void TruePeakMeter::push(const double* interleaved, std::size_t frames) {
  if (frames == 0) return;
  for (std::size_t c = 0; c < channels_; ++c) {
    std::vector<double>& lane = lanes_[c];
    lane.resize(kHistory + frames);
    double* out = lane.data() + kHistory;
    const double* in = interleaved + c;
    for (std::size_t f = 0; f < frames; ++f) out[f] = in[f * channels_];
  }
  run(frames);
}

// The block just appended after the history lets the positions t = G - 12
// ... G + n - 13 be finished (G: frames before the block); those before
// t = -1 lie before the signal and are not measured.
void TruePeakMeter::run(std::size_t frames) {
  const std::size_t skip = frames_seen_ < 11 ? static_cast<std::size_t>(11 - frames_seen_) : 0;
  for (std::size_t c = 0; c < channels_; ++c) {
    std::vector<double>& lane = lanes_[c];
    if (skip < frames) {
      peak_[c] = std::max(peak_[c], peak_kernel(lane.data() + skip, frames - skip, &coef_[0][0]));
    }
    std::memmove(lane.data(), lane.data() + frames, kHistory * sizeof(double));
  }
  frames_seen_ += frames;
}

double TruePeakMeter::finish() {
  // Twelve zeros after the end finish the positions up to the last frame.
  constexpr std::size_t kTail = 12;
  for (std::vector<double>& lane : lanes_) {
    lane.resize(kHistory + kTail);
    std::fill(lane.begin() + kHistory, lane.end(), 0.0);
  }
  if (channels_ > 0) run(kTail);
  double peak = 0.0;
  for (double p : peak_) peak = std::max(peak, p);
  return peak;
}

double true_peak_4x(std::span<const double> interleaved, std::size_t channels) {
  if (channels == 0) return 0.0;
  const std::size_t frames = interleaved.size() / channels;
  TruePeakMeter meter(channels);
  constexpr std::size_t kBlock = 4096;
  for (std::size_t f = 0; f < frames; f += kBlock) {
    meter.push(interleaved.data() + f * channels, std::min(kBlock, frames - f));
  }
  return meter.finish();
}

}  // namespace vorel::media
