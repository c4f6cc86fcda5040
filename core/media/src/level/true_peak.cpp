/*
 * Estimates the peak between samples by fourfold interpolation: each position yields the sample
 * itself and three values at quarter steps after it, and the largest magnitude is kept per
 * channel. push copies the interleaved frames into one lane per channel behind kHistory earlier
 * samples, and run measures the positions whose 24 samples are all present. finish comes last,
 * since the zeros it adds enter the history like signal.
 */
#include "vorel/media/level/true_peak.hpp"

#include "simd.hpp"
#include "vorel/media/kernel_copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vorel::media {

namespace {

using detail::V2;
using detail::V4;
using detail::V8;

// Largest |sample| and |interpolated value| over `count` consecutive
// positions; position i reads x[i .. i + 23] with its centre sample at
// x[i + 11]. Each interpolated value is summed tap by tap from tap 0, N x
// lanes positions at once, one position per lane, so every lane rounds
// exactly as the one-position sum does.
template <class V, int N>
[[gnu::always_inline]] inline double peak_body(const double* x, std::size_t count,
                                               const double* coef) {
  constexpr std::size_t W = detail::VecTraits<V>::lanes;
  constexpr std::size_t kStep = W * N;
  V best[N];
  for (int n = 0; n < N; ++n) best[n] = V{};
  std::size_t i = 0;
  // Takes whole vector steps only and leaves the rest to the scalar loop: with four lanes and N of
  // 2 a step is 8 positions, so 20 positions make two steps and four scalar rounds.
  for (; i + kStep <= count; i += kStep) {
    V q1[N], q2[N], q3[N];
    for (int n = 0; n < N; ++n) q1[n] = q2[n] = q3[n] = V{};
    for (std::size_t j = 0; j < 24; ++j) {
      const double c1 = coef[j], c2 = coef[24 + j], c3 = coef[48 + j];
#pragma GCC unroll 4
      for (int n = 0; n < N; ++n) {
        // Lane l of vector n stands for position i + n * W + l, so moving the load by j gives
        // every lane its own tap j.
        const V s = detail::vload<V>(x + i + j + n * W);
        q1[n] += c1 * s;
        q2[n] += c2 * s;
        q3[n] += c3 * s;
      }
    }
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
      best[n] = detail::vmax(best[n], detail::vabs(detail::vload<V>(x + i + 11 + n * W)));
      best[n] = detail::vmax(best[n], detail::vabs(q1[n]));
      best[n] = detail::vmax(best[n], detail::vabs(q2[n]));
      best[n] = detail::vmax(best[n], detail::vabs(q3[n]));
    }
  }
  double peak = 0.0;
  for (int n = 0; n < N; ++n) {
    for (std::size_t lane = 0; lane < W; ++lane) peak = std::max(peak, best[n][lane]);
  }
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

// Being always_inline, peak_body is compiled inside each wrapper and takes on that wrapper's
// function attributes.
VOREL_KERNEL_AVX512 double peak_avx512(const double* x, std::size_t count, const double* coef) {
  return peak_body<V8, 1>(x, count, coef);
}

VOREL_KERNEL_AVX2 double peak_avx2(const double* x, std::size_t count, const double* coef) {
  return peak_body<V4, 2>(x, count, coef);
}

double peak_baseline(const double* x, std::size_t count, const double* coef) {
  return peak_body<V2, 2>(x, count, coef);
}

double peak_kernel(const double* x, std::size_t count, const double* coef) {
  switch (active_kernel_copy()) {
    case KernelCopy::avx512:
      return peak_avx512(x, count, coef);
    case KernelCopy::avx2:
      return peak_avx2(x, count, coef);
    case KernelCopy::baseline:
      break;
  }
  return peak_baseline(x, count, coef);
}

}  // namespace

TruePeakCoefficients true_peak_coefficients() {
  constexpr double kPositions[3] = {0.25, 0.5, 0.75};
  constexpr double pi = std::numbers::pi;
  TruePeakCoefficients c{};
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t j = 0; j < 24; ++j) {
      // Distance from the interpolated point to tap j, with tap 11 as the centre: the half step at
      // tap 11 gives 0.5 and a sinc of about 0.637. It stays within 11.75 either way, just inside
      // the 12 where the window reaches zero.
      const double h = kPositions[p] - (static_cast<double>(j) - 11.0);
      const double sinc = h == 0.0 ? 1.0 : std::sin(pi * h) / (pi * h);
      const double window =
          0.42 + 0.5 * std::cos(pi * h / 12.0) + 0.08 * std::cos(2.0 * pi * h / 12.0);
      c[p][j] = window * sinc;
    }
  }
  return c;
}

// The history starts as zeros, which stand for silence before the first frame.
TruePeakMeter::TruePeakMeter(std::size_t channels)
    : channels_(channels),
      coef_(true_peak_coefficients()),
      lanes_(channels, std::vector<double>(kHistory, 0.0)),
      peak_(channels, 0.0) {}

void TruePeakMeter::push(const double* interleaved, std::size_t frames) {
  if (frames == 0) return;
  for (std::size_t c = 0; c < channels_; ++c) {
    std::vector<double>& lane = lanes_[c];
    // Resizing keeps the first kHistory samples, which run moved there after the previous block;
    // only what follows them is overwritten.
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
  // The first 11 positions of the stream are passed over, across pushes if need be: a first push
  // of 5 frames measures nothing, and the next one still skips 6.
  const std::size_t skip = frames_seen_ < 11 ? static_cast<std::size_t>(11 - frames_seen_) : 0;
  for (std::size_t c = 0; c < channels_; ++c) {
    std::vector<double>& lane = lanes_[c];
    if (skip < frames) {
      peak_[c] = std::max(peak_[c], peak_kernel(lane.data() + skip, frames - skip, &coef_[0][0]));
    }
    // Must follow the measurement, as it overwrites the lane's front. The ranges overlap when the
    // block is shorter than the history, hence memmove.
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
  // With no frames or pure silence the result is 0.0, which output_level_from treats as having no
  // decibel value.
  double peak = 0.0;
  for (double p : peak_) peak = std::max(peak, p);
  return peak;
}

double true_peak_4x(std::span<const double> interleaved, std::size_t channels) {
  // Comes before the division by channels below, which also drops a trailing partial frame.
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
