/*
 * Reduces a stream of interleaved samples to an envelope of bucket minima and maxima, a peak, an
 * RMS, a clip count and the window levels fed to the detector. push cuts its input into runs that
 * stay within one bucket and one window, and process_run works through a run in pieces of at most
 * 256 frames. Sums of squares are held as a scale and a sum, the true value being scale * scale *
 * sum. The vector kernels compute the terms, and a sequential loop then adds them in sample order.
 * finish comes last and once, as it moves the bucket arrays out.
 */
#include "waveform_engine.hpp"

#include "simd.hpp"
#include "vorel/media/kernel_copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorel::media::detail {

// Both facts.frames and bucket_limit must be at least 1, since bucket_boundary divides by
// buckets_. Taking the smaller of the two gives each bucket at least one frame. The infinities
// lose to the first sample compared with them. buckets_ and window_ have to be declared ahead of
// the members initialized from them.
WaveformEngine::WaveformEngine(const WavFacts& facts, std::uint64_t bucket_limit)
    : facts_(facts),
      channels_(facts.channels),
      buckets_(std::min(facts.frames, bucket_limit)),
      min_(buckets_, std::numeric_limits<double>::infinity()),
      max_(buckets_, -std::numeric_limits<double>::infinity()),
      window_(audible_window_frames(facts.sample_rate_hz)),
      channel_(facts.channels),
      detector_(facts.frames, facts.sample_rate_hz, facts.duration_sec, window_) {
  bucket_end_ = bucket_boundary(1);
}

// First frame of bucket index, rounded down: 10 frames in 4 buckets start at 0, 2, 5 and 7, and
// index 4 gives 10, the end. The product is formed in 128 bits because index * frames may not fit
// in 64.
std::uint64_t WaveformEngine::bucket_boundary(std::uint64_t index) const {
  const unsigned __int128 product = static_cast<unsigned __int128>(index) * facts_.frames;
  return static_cast<std::uint64_t>(product / buckets_);
}

// Closes the current window: the loudest channel's RMS becomes its level, and each channel starts
// afresh. Two samples of magnitude 0.5 leave scale 0.5, sum 2 and count 2, so the RMS is 0.5 *
// sqrt(2 / 2) = 0.5. A silent channel keeps scale 0 and counts as 0.
void WaveformEngine::flush_window() {
  double level = 0.0;
  for (ChannelWindow& w : channel_) {
    double rms = 0.0;
    if (w.count != 0 && w.squares.scale != 0.0) {
      rms = w.squares.scale * std::sqrt(w.squares.sum / static_cast<double>(w.count));
    }
    if (rms > level) level = rms;
    w = ChannelWindow{};
  }
  detector_.push(level);
}

void WaveformEngine::push(const double* x, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    // A full window is flushed only when another frame arrives. A window that fills exactly at the
    // end of the input is thus left to finish, which would otherwise push an extra empty one.
    if (window_pos_ == window_) {
      flush_window();
      window_pos_ = 0;
    }
    // The last bucket is never left, so it takes whatever frames remain.
    while (frame_ >= bucket_end_ && bucket_ < buckets_ - 1) {
      ++bucket_;
      bucket_end_ = bucket_boundary(bucket_ + 1);
    }
    // The run ends at the nearest of the input's end, the window's end and the bucket's end. With
    // 100 frames left, 30 to the window's end and 12 to the bucket's, it is 12. The steps above
    // make both distances positive, so the loop advances.
    std::uint64_t run = std::min<std::uint64_t>(frames - done, window_ - window_pos_);
    if (bucket_ < buckets_ - 1) run = std::min(run, bucket_end_ - frame_);
    process_run(x + done * channels_, static_cast<std::size_t>(run));
    done += run;
    frame_ += run;
    window_pos_ += run;
  }
}

namespace {

using detail::V2;
using detail::V4;
using detail::V8;

struct PieceFigures {
  double peak;
  std::uint64_t clipped;
  double lo;  // smallest and largest raw value: only their envelope values
  double hi;  // are used, in which -0.0 and +0.0 are the same
};

// a[i] = |v[i]|, with the largest magnitude, the count above 1.0 and the
// smallest and largest value; N x lanes values at a time, all exact.
template <class V, int N>
[[gnu::always_inline]] inline void magnitudes_body(const double* v, std::size_t n, double* a,
                                                   PieceFigures& out) {
  using B = typename detail::VecTraits<V>::bits;
  constexpr std::size_t W = detail::VecTraits<V>::lanes;
  V peak[N], lo[N], hi[N];
  B over[N];
  // Adding a scalar to a zero vector copies it into each lane, so the vectors start from the
  // caller's running figures. Each k has its own accumulators and does not wait for the result of
  // another.
  for (int k = 0; k < N; ++k) {
    peak[k] = V{} + out.peak;
    lo[k] = V{} + out.lo;
    hi[k] = V{} + out.hi;
    over[k] = B{};
  }
  std::size_t i = 0;
  for (; i + W * N <= n; i += W * N) {
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      const V x = detail::vload<V>(v + i + k * W);
      const V m = detail::vabs(x);
      detail::vstore(a + i + k * W, m);
      over[k] -= (m > 1.0);  // true is -1 in each lane
      peak[k] = m > peak[k] ? m : peak[k];
      lo[k] = x < lo[k] ? x : lo[k];
      hi[k] = x > hi[k] ? x : hi[k];
    }
  }
  // Folds the lanes back into the scalar figures before the tail loop continues from them. With 4
  // lanes and N = 2, 10 samples are 8 in the vector loop and 2 in the tail.
  for (int k = 0; k < N; ++k) {
    for (std::size_t l = 0; l < W; ++l) {
      out.peak = peak[k][l] > out.peak ? peak[k][l] : out.peak;
      out.lo = lo[k][l] < out.lo ? lo[k][l] : out.lo;
      out.hi = hi[k][l] > out.hi ? hi[k][l] : out.hi;
      out.clipped += static_cast<std::uint64_t>(over[k][l]);
    }
  }
  for (; i < n; ++i) {
    a[i] = std::fabs(v[i]);
    out.clipped += a[i] > 1.0 ? 1 : 0;
    out.peak = a[i] > out.peak ? a[i] : out.peak;
    out.lo = v[i] < out.lo ? v[i] : out.lo;
    out.hi = v[i] > out.hi ? v[i] : out.hi;
  }
}

VOREL_KERNEL_AVX512 void magnitudes_avx512(const double* v, std::size_t n, double* a,
                                           PieceFigures& out) {
  magnitudes_body<V8, 1>(v, n, a, out);
}
VOREL_KERNEL_AVX2 void magnitudes_avx2(const double* v, std::size_t n, double* a,
                                       PieceFigures& out) {
  magnitudes_body<V4, 2>(v, n, a, out);
}
void magnitudes_baseline(const double* v, std::size_t n, double* a, PieceFigures& out) {
  magnitudes_body<V2, 2>(v, n, a, out);
}

// The chosen copy must be one the processor can run: the AVX entries hold instructions that others
// reject as illegal.
void magnitudes(KernelCopy copy, const double* v, std::size_t n, double* a, PieceFigures& out) {
  switch (copy) {
    case KernelCopy::avx512:
      return magnitudes_avx512(v, n, a, out);
    case KernelCopy::avx2:
      return magnitudes_avx2(v, n, a, out);
    case KernelCopy::baseline:
      break;
  }
  magnitudes_baseline(v, n, a, out);
}

// Limits a value to the range -1 to 1 for the envelope only: a sample of 1.3 draws as 1.0 while
// the peak keeps 1.3.
double envelope_value(double v) {
  const double e = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
  return e + 0.0;  // -0.0 becomes +0.0
}

}  // namespace

namespace {

// One magnitude against the running scale: the term to add (t) and whether
// the magnitude raises the scale (then the sum is rescaled by t first). A
// zero adds +0.0, which leaves the sum exactly as skipping it would.
inline bool scaled_term(double a, double& scale, double& t) {
  if (a > scale) {
    const double r = scale / a;
    t = r * r;
    scale = a;
    return true;
  }
  // Tested apart from the division because scale is still 0 until the first nonzero magnitude, and
  // 0 / 0 would put a NaN into the sum.
  if (a == 0.0) {
    t = 0.0;
  } else {
    const double r = a / scale;
    t = r * r;
  }
  return false;
}

// Terms of a[0..n) in blocks of eight: the divisions of a block run side by
// side unless one of its magnitudes raises the scale (rare), which marks the
// block's bit in `rising`. Returns the scale after the last magnitude.
template <class V>
[[gnu::always_inline]] inline double terms_body(const double* a, std::size_t n, double scale,
                                                double* t, std::uint8_t* rising) {
  using B = typename detail::VecTraits<V>::bits;
  constexpr int W = detail::VecTraits<V>::lanes;
  // Vectors per block of eight: 1, 2 or 4 for 8, 4 or 2 lanes. Each block thus fills exactly one
  // byte of rising in every copy.
  constexpr int N = 8 / W;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V x[N];
    B up = B{};
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      x[k] = detail::vload<V>(a + i + k * W);
      up |= x[k] > scale;
    }
    long long any = 0;
    for (int l = 0; l < W; ++l) any |= up[l];
    std::uint8_t bits = 0;
    // The fast path needs one fixed positive scale for the whole block. A block of zeros at scale
    // 0 raises nothing but would divide 0 by 0, so it takes the scalar path too.
    if (any == 0 && scale > 0.0) {
#pragma GCC unroll 4
      for (int k = 0; k < N; ++k) {
        const V r = x[k] / scale;
        detail::vstore(t + i + k * W, r * r);
      }
    } else {
      for (int l = 0; l < 8; ++l) {
        if (scaled_term(a[i + l], scale, t[i + l])) bits |= static_cast<std::uint8_t>(1u << l);
      }
    }
    // Written even when no bit is set, because the buffer is reused and would otherwise keep bits
    // of an earlier piece.
    rising[i / 8] = bits;
  }
  if (i < n) {
    std::uint8_t bits = 0;
    for (int l = 0; i + l < n; ++l) {
      if (scaled_term(a[i + l], scale, t[i + l])) bits |= static_cast<std::uint8_t>(1u << l);
    }
    rising[i / 8] = bits;
  }
  return scale;
}

VOREL_KERNEL_AVX512 double terms_avx512(const double* a, std::size_t n, double scale, double* t,
                                        std::uint8_t* rising) {
  return terms_body<V8>(a, n, scale, t, rising);
}
VOREL_KERNEL_AVX2 double terms_avx2(const double* a, std::size_t n, double scale, double* t,
                                    std::uint8_t* rising) {
  return terms_body<V4>(a, n, scale, t, rising);
}
double terms_baseline(const double* a, std::size_t n, double scale, double* t,
                      std::uint8_t* rising) {
  return terms_body<V2>(a, n, scale, t, rising);
}

double terms(KernelCopy copy, const double* a, std::size_t n, double scale, double* t,
             std::uint8_t* rising) {
  switch (copy) {
    case KernelCopy::avx512:
      return terms_avx512(a, n, scale, t, rising);
    case KernelCopy::avx2:
      return terms_avx2(a, n, scale, t, rising);
    case KernelCopy::baseline:
      break;
  }
  return terms_baseline(a, n, scale, t, rising);
}

}  // namespace

namespace {

inline bool bit(const std::uint8_t* bits, std::size_t i) {
  return ((bits[i / 8] >> (i % 8)) & 1u) != 0;
}

// When the scale rises from 0.5 to 1.0, t is 0.25 and a sum of 2 becomes 2 * 0.25 + 1 = 1.5. The
// true sum of squares goes from 0.25 * 2 = 0.5 to 1.5, the old value plus the new sample's 1.0.
inline double next_sum(double sum, double t, bool rising) {
  return rising ? sum * t + 1.0 : sum + t;
}

// The sequential part: the whole-file sum over the interleaved terms and
// each channel's sum over its own terms, in sample order, in one loop so
// that the channel sums' additions overlap the whole-file one's.
template <std::size_t kChannels>
void sum_terms(double& whole, const double* tw, const std::uint8_t* rw, double* sums,
               const double* tc, const std::uint8_t* rc, std::size_t frames, std::size_t channels) {
  // A kChannels of 0 means the count is known only at run time; the sums are then updated in place
  // instead of in a local array.
  const std::size_t ch = kChannels == 0 ? channels : kChannels;
  // Counts bytes, not bits, for one channel's rising flags. It must equal the stride process_run
  // used when it had them written.
  const std::size_t stride_bits = frames / 8 + 1;
  double sw = whole;
  double local[kChannels == 0 ? 1 : kChannels];
  double* sc = kChannels == 0 ? sums : local;
  if constexpr (kChannels != 0) {
    for (std::size_t c = 0; c < ch; ++c) local[c] = sums[c];
  }
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t c = 0; c < ch; ++c) {
      // tw is interleaved, while tc holds one channel after another. With 2 channels and 256
      // frames, frame 3 of channel 1 is tw[7], tc[259] and bit 3 of the byte at rc + 33. The order
      // of additions is part of the result, as floating-point sums depend on it.
      const std::size_t i = k * ch + c;
      sw = next_sum(sw, tw[i], bit(rw, i));
      sc[c] = next_sum(sc[c], tc[c * frames + k], bit(rc + c * stride_bits, k));
    }
  }
  whole = sw;
  if constexpr (kChannels != 0) {
    for (std::size_t c = 0; c < ch; ++c) sums[c] = local[c];
  }
}

}  // namespace

// Frames of one bucket and one window: no boundary inside.
void WaveformEngine::process_run(const double* x, std::size_t frames) {
  constexpr std::size_t kPiece = 256;
  const std::size_t channels = channels_;
  // Size of the largest piece in this run; the buffers only grow. Stereo at 256 frames needs 512
  // terms, 512 / 8 + 1 = 65 flag bytes for the whole file's terms and 2 * 33 = 66 for the
  // channels.
  const std::size_t most = std::min(frames, kPiece) * channels;
  if (mag_.size() < most) {
    mag_.resize(most);
    lane_.resize(most);
    terms_.resize(most);
    rising_.resize(most / 8 + 1);
    channel_terms_.resize(most);
    channel_rising_.resize((most / channels / 8 + 1) * channels);
    sums_.resize(channels);
  }
  double lo = min_[bucket_];
  double hi = max_[bucket_];
  const KernelCopy copy = active_kernel_copy();
  for (std::size_t done = 0; done < frames;) {
    const std::size_t f = std::min(kPiece, frames - done);
    const std::size_t n = f * channels;
    const double* v = x + done * channels;
    double* a = mag_.data();
    // Seeded with the running peak and bucket limits, so the results replace them, while the clip
    // count starts at 0 and is added.
    PieceFigures figures{peak_, 0, lo, hi};
    magnitudes(copy, v, n, a, figures);
    peak_ = figures.peak;
    clipped_ += figures.clipped;
    // The scale moves to its value after this piece, but the sum still belongs to the old one
    // until sum_terms has applied the rescalings marked in rising_.
    whole_.scale = terms(copy, a, n, whole_.scale, terms_.data(), rising_.data());
    const std::size_t stride_bits = f / 8 + 1;
    for (std::size_t c = 0; c < channels; ++c) {
      const double* lane = a;
      if (channels > 1) {
        // Gathers one channel's magnitudes side by side for the kernel; mono data already lies
        // that way and is read in place.
        for (std::size_t k = 0; k < f; ++k) lane_[k] = a[k * channels + c];
        lane = lane_.data();
      }
      ChannelWindow& w = channel_[c];
      w.squares.scale = terms(copy, lane, f, w.squares.scale, channel_terms_.data() + c * f,
                              channel_rising_.data() + c * stride_bits);
      w.count += f;
      sums_[c] = w.squares.sum;
    }
    if (channels == 1) {
      sum_terms<1>(whole_.sum, terms_.data(), rising_.data(), sums_.data(), channel_terms_.data(),
                   channel_rising_.data(), f, 1);
    } else if (channels == 2) {
      sum_terms<2>(whole_.sum, terms_.data(), rising_.data(), sums_.data(), channel_terms_.data(),
                   channel_rising_.data(), f, 2);
    } else {
      sum_terms<0>(whole_.sum, terms_.data(), rising_.data(), sums_.data(), channel_terms_.data(),
                   channel_rising_.data(), f, channels);
    }
    for (std::size_t c = 0; c < channels; ++c) channel_[c].squares.sum = sums_[c];
    lo = std::min(lo, envelope_value(figures.lo));
    hi = std::max(hi, envelope_value(figures.hi));
    done += f;
  }
  // Counts samples across channels, not frames; finish divides by it for the overall RMS.
  finite_ += static_cast<std::uint64_t>(frames) * channels;
  min_[bucket_] = lo;
  max_[bucket_] = hi;
}

AudioAnalysis WaveformEngine::finish() {
  // Pushes the last window, whether partial or exactly full, before the detector is asked for its
  // result.
  flush_window();
  AudioAnalysis out;
  out.version = 1;
  out.source = facts_;
  out.audible = detector_.finish();
  for (double* list : {min_.data(), max_.data()}) {
    for (std::uint64_t i = 0; i < buckets_; ++i) {
      // The limits are rounded to float precision but stay stored as doubles. A tiny negative that
      // rounds to -0.0 compares equal to zero and is written as +0.0.
      const float f = static_cast<float>(list[i]);
      list[i] = (f == 0.0f || std::isnan(f)) ? 0.0 : static_cast<double>(f);
    }
  }
  out.peaks.frames = facts_.frames;
  out.peaks.sample_rate_hz = facts_.sample_rate_hz;
  out.peaks.duration_sec = facts_.duration_sec;
  out.peaks.min = std::move(min_);
  out.peaks.max = std::move(max_);
  out.peak_amplitude = peak_;
  out.rms_amplitude = (finite_ > 0 && whole_.scale != 0.0)
                          ? whole_.scale * std::sqrt(whole_.sum / static_cast<double>(finite_))
                          : 0.0;
  out.clipped_samples = clipped_;
  return out;
}

}  // namespace vorel::media::detail
