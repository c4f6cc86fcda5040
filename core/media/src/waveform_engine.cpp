#include "waveform_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorel::media::detail {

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

std::uint64_t WaveformEngine::bucket_boundary(std::uint64_t index) const {
  const unsigned __int128 product = static_cast<unsigned __int128>(index) * facts_.frames;
  return static_cast<std::uint64_t>(product / buckets_);
}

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
    if (window_pos_ == window_) {
      flush_window();
      window_pos_ = 0;
    }
    while (frame_ >= bucket_end_ && bucket_ < buckets_ - 1) {
      ++bucket_;
      bucket_end_ = bucket_boundary(bucket_ + 1);
    }
    std::uint64_t run = std::min<std::uint64_t>(frames - done, window_ - window_pos_);
    if (bucket_ < buckets_ - 1) run = std::min(run, bucket_end_ - frame_);
    process_run(x + done * channels_, static_cast<std::size_t>(run));
    done += run;
    frame_ += run;
    window_pos_ += run;
  }
}

// Frames of one bucket and one window: no boundary inside.
void WaveformEngine::process_run(const double* x, std::size_t frames) {
  double lo = min_[bucket_];
  double hi = max_[bucket_];
  ScaledSquares whole = whole_;
  double peak = peak_;
  std::uint64_t clipped = clipped_;
  const std::size_t channels = channels_;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      const double v = x[f * channels + c];
      const double a = std::fabs(v);
      ChannelWindow& w = channel_[c];
      if (v != 0.0) {
        whole.add(a);
        w.squares.add(a);
      }
      ++w.count;
      clipped += a > 1.0 ? 1 : 0;
      peak = a > peak ? a : peak;
      double e = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
      e = e + 0.0;  // -0.0 becomes +0.0
      lo = e < lo ? e : lo;
      hi = e > hi ? e : hi;
    }
  }
  finite_ += static_cast<std::uint64_t>(frames) * channels;
  min_[bucket_] = lo;
  max_[bucket_] = hi;
  whole_ = whole;
  peak_ = peak;
  clipped_ = clipped;
}

AudioAnalysis WaveformEngine::finish() {
  flush_window();
  AudioAnalysis out;
  out.version = 1;
  out.source = facts_;
  out.audible = detector_.finish();
  for (double* list : {min_.data(), max_.data()}) {
    for (std::uint64_t i = 0; i < buckets_; ++i) {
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
