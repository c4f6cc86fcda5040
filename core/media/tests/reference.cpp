/*
 * Computes the waveform analysis and the output level of a WAV file by direct, unoptimised
 * formulas. Both waveform and measure begin with the parsed facts and the limit check, decode
 * sample by sample and return the first error they meet. waveform gathers everything in one pass
 * over the frames and hands its per-window levels to audible_bounds. measure first decodes the
 * whole file into memory and then gives the samples to true_peak and lufs, which work
 * independently of each other.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vorel::media::reference {

namespace {

std::uint64_t to_u64_saturating(double v) {
  // Written as a negation so that NaN also gives 0, along with zero and negative values.
  if (!(v > 0.0)) return 0;
  // The constant is 2^64. Converting a double of that size or more to a 64-bit integer is
  // undefined, so it saturates first.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Parses the header and applies the limits, turning parser errors into the analysis error type so
// that callers handle one kind of failure.
std::expected<WavFacts, WaveformAnalysisError> facts_within_limits(
    std::span<const std::uint8_t> bytes, std::uint64_t bucket_limit) {
  auto facts = parse_wav_facts(bytes);
  if (!facts) return std::unexpected(WaveformAnalysisError::from_wav(facts.error()));
  auto limits = check_waveform_limits(*facts, bucket_limit);
  if (!limits) return std::unexpected(limits.error());
  return *facts;
}

// Shared by waveform and level_samples so that both report the same code and text. Frame and
// channel count from zero.
WaveformAnalysisError non_finite(std::uint64_t f, std::uint64_t c) {
  return WaveformAnalysisError::analysis(
      "non_finite_sample",
      "non-finite sample at frame " + std::to_string(f) + ", channel " + std::to_string(c));
}

}  // namespace

std::expected<AudioAnalysis, WaveformAnalysisError> waveform(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t bucket_limit) {
  auto facts_or = facts_within_limits(bytes, bucket_limit);
  if (!facts_or) return std::unexpected(facts_or.error());
  const WavFacts facts = *facts_or;
  const std::uint64_t frames = facts.frames;
  // There are never more buckets than frames, so each bucket covers at least one frame and its
  // infinite starting bounds get replaced.
  const std::uint64_t B = std::min(frames, bucket_limit);
  std::vector<double> mins(B, std::numeric_limits<double>::infinity());
  std::vector<double> maxs(B, -std::numeric_limits<double>::infinity());
  // Window length of 10 ms, rounded half up: 44100 Hz gives 441 frames and 22050 Hz gives 221.
  // Very low rates would round to 0, which the next line raises to 1 because W is used as a
  // divisor.
  std::uint64_t W = to_u64_saturating(std::floor(facts.sample_rate_hz * 10.0 / 1000.0 + 0.5));
  if (W == 0) W = 1;
  std::vector<double> levels;
  // Running RMS state of one channel in scaled form: scale is the largest magnitude so far and sum
  // adds up squared ratios to it. As the ratios stay at or below 1, squaring very large 64-bit
  // samples cannot overflow.
  struct Acc {
    double scale = 0, sum = 0;
    std::uint64_t count = 0;
  };
  std::vector<Acc> acc(facts.channels);
  // Ends a window: its level is the RMS of the loudest channel, not an average over channels.
  // Resetting each accumulator keeps windows independent.
  auto flush = [&] {
    double level = 0.0;
    for (Acc& a : acc) {
      const double rms =
          (a.count == 0 || a.scale == 0.0) ? 0.0 : a.scale * std::sqrt(a.sum / a.count);
      level = std::max(level, rms);
      a = Acc{};
    }
    levels.push_back(level);
  };
  double H = 0, S = 0;
  std::uint64_t N = 0, clipped = 0;
  double peak = 0;
  std::uint64_t index = 0;
  auto boundary = [&](std::uint64_t i) {
    // The product is formed in 128 bits so it cannot wrap before the division. 10 frames in 4
    // buckets end at 2, 5, 7 and 10.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(i) * frames / B);
  };
  std::uint64_t end = boundary(1);
  for (std::uint64_t F = 0; F < frames; ++F) {
    // Flushes before the first sample of the next window is added. The last window, which may be
    // shorter, is flushed after the loop: 1000 frames with W = 441 give windows of 441, 441 and
    // 118.
    if (F > 0 && F % W == 0) flush();
    while (F >= end && index < B - 1) {
      ++index;
      end = boundary(index + 1);
    }
    for (std::uint32_t c = 0; c < facts.channels; ++c) {
      const std::uint64_t pos =
          facts.data_offset + F * facts.block_align_bytes + c * (facts.bits_per_sample / 8);
      auto v_or = decode_sample(bytes, pos, facts);
      if (!v_or) return std::unexpected(v_or.error());
      const double v = *v_or;
      if (!std::isfinite(v)) return std::unexpected(non_finite(F, c));
      const double a = std::fabs(v);
      // Zeros count towards the mean but skip the scaled update, where leading zeros would divide
      // 0 by 0 and turn the sum into NaN.
      if (v == 0.0) {
        acc[c].count += 1;
      } else {
        if (a > H) {
          // A new maximum rescales the old sum to the new unit. For 0.5 and then 1.0, S goes from
          // 1 to 1 * 0.25 + 1 = 1.25, and H * H * S is 1.25, the true sum of squares.
          S = S * ((H / a) * (H / a)) + 1;
          H = a;
        } else {
          S = S + (a / H) * (a / H);
        }
        Acc& ch = acc[c];
        if (a > ch.scale) {
          ch.sum = ch.sum * ((ch.scale / a) * (ch.scale / a)) + 1;
          ch.scale = a;
        } else {
          ch.sum = ch.sum + (a / ch.scale) * (a / ch.scale);
        }
        ch.count += 1;
      }
      N += 1;
      // Clipping and peak use the unclamped magnitude, and a sample at exactly 1.0 does not count
      // as clipped. Only the envelope below is limited to -1 to 1.
      if (a > 1.0) clipped += 1;
      peak = std::max(peak, a);
      double e = std::clamp(v, -1.0, 1.0);
      // Looks like a no-op but replaces minus zero with plus zero, since the two compare equal.
      if (e == 0.0) e = 0.0;
      mins[index] = std::min(mins[index], e);
      maxs[index] = std::max(maxs[index], e);
    }
  }
  flush();
  AudioAnalysis out;
  out.version = 1;
  out.source = facts;
  out.audible = audible_bounds(levels, facts, W);
  for (auto* list : {&mins, &maxs}) {
    for (double& v : *list) {
      // Rounds the envelope to single precision while still storing doubles. Zero is tested after
      // the conversion, as a tiny negative value can become minus zero there.
      const float f = static_cast<float>(v);
      v = (f == 0.0f || std::isnan(f)) ? 0.0 : static_cast<double>(f);
    }
  }
  out.peaks = PeakEnvelope{facts.frames, facts.sample_rate_hz, facts.duration_sec, mins, maxs};
  out.peak_amplitude = peak;
  // Overall RMS across all channels together, with the same scaled form as the windows; H is zero
  // when all samples were zero.
  out.rms_amplitude = (N > 0 && H != 0.0) ? H * std::sqrt(S / N) : 0.0;
  out.clipped_samples = clipped;
  return out;
}

// Walks the window levels with two thresholds, -45 dB to open and -51 dB to stay open. A level
// between them, such as 0.004, keeps an audible region going but cannot start one.
AudibleBounds audible_bounds(const std::vector<double>& levels, const WavFacts& facts,
                             std::uint64_t W) {
  const double open_t = std::pow(10.0, -45.0 / 20.0);
  const double close_t = std::pow(10.0, -51.0 / 20.0);
  const std::uint64_t frames = facts.frames;
  // Frame just after the first j windows, limited to the file length because the last window may
  // be short.
  auto window_end = [&](std::uint64_t j) { return std::min(j * W, frames); };
  bool open = false, saw_loud = false, ever = false;
  std::uint64_t loud_run = 0, quiet_run = 0, start = 0, end = 0;
  for (std::uint64_t k = 0; k < levels.size(); ++k) {
    const double L = levels[k];
    if (L >= open_t) saw_loud = true;
    if (!open) {
      if (L >= open_t) {
        loud_run += 1;
        // Five loud windows in a row are needed to open, so a short click does not count. With W =
        // 480 and loud windows 10 to 14, it opens at k = 14 and start is 10 * 480 = 4800.
        if (loud_run == 5) {
          open = true;
          quiet_run = 0;
          end = window_end(k + 1);
          // Only the first opening sets the start; later ones move just the end, so quiet passages
          // in between stay inside the bounds.
          if (!ever) start = (k - 4) * W;
          ever = true;
        }
      } else {
        loud_run = 0;
      }
    } else {
      if (L >= close_t) {
        quiet_run = 0;
        end = window_end(k + 1);
      } else if (quiet_run < 14) {
        quiet_run += 1;
      } else {
        // The 15th quiet window in a row closes the region. If window 20 was the last one above
        // the lower threshold, this happens at k = 35 and the end is window_end(21), right after
        // window 20.
        end = window_end(k - 14);
        open = false;
        loud_run = 0;
      }
    }
  }
  AudibleBounds b;
  b.window_frames = W;
  const double rate = facts.sample_rate_hz;
  if (ever) {
    b.classification = AudibleClassification::Audible;
    // A region still open at the end of the file reaches the last frame, including up to 14
    // trailing quiet windows.
    const std::uint64_t detected_end = open ? frames : end;
    // Margins of 50 ms before and 500 ms after the detected range, or 2400 and 24000 frames at
    // 48000 Hz. They are cut at the file's edges; the frames are unsigned, so the start is
    // compared before subtracting.
    const auto attack = to_u64_saturating(std::floor(50.0 * rate / 1000.0 + 0.5));
    const auto reverb = to_u64_saturating(std::floor(500.0 * rate / 1000.0 + 0.5));
    const std::uint64_t s = start >= attack ? start - attack : 0;
    const std::uint64_t e = std::min(detected_end + reverb, frames);
    b.detected_start_frame = start;
    b.detected_end_frame_exclusive = detected_end;
    b.start_frame = s;
    b.end_frame_exclusive = e;
    b.leading_silence_sec = static_cast<double>(s) / rate;
    b.trailing_silence_sec = static_cast<double>(frames - e) / rate;
    b.audible_duration_sec = static_cast<double>(e - s) / rate;
  } else if (saw_loud) {
    // Some window was loud but never five in a row, so the whole file is kept instead of guessing
    // at bounds.
    b.classification = AudibleClassification::Indeterminate;
    b.start_frame = 0;
    b.end_frame_exclusive = frames;
    b.audible_duration_sec = facts.duration_sec;
  } else {
    b.classification = AudibleClassification::Silent;
    // For a silent file both values are the full duration, so the two must not be added together.
    b.leading_silence_sec = facts.duration_sec;
    b.trailing_silence_sec = facts.duration_sec;
  }
  return b;
}

std::expected<std::vector<double>, WaveformAnalysisError> level_samples(
    std::span<const std::uint8_t> bytes, WavFacts* facts_out) {
  // The bucket limit matters only for the limit check here; it does not affect the decoded
  // samples.
  auto facts_or = facts_within_limits(bytes, 4096);
  if (!facts_or) return std::unexpected(facts_or.error());
  const WavFacts f = *facts_or;
  // Written as soon as the facts are accepted, so it is filled in even when a later sample fails
  // to decode.
  if (facts_out != nullptr) *facts_out = f;
  std::vector<double> out;
  out.reserve(f.frames * f.channels);
  for (std::uint64_t frame = 0; frame < f.frames; ++frame) {
    for (std::uint32_t k = 0; k < f.channels; ++k) {
      auto v = decode_sample(
          bytes, f.data_offset + frame * f.block_align_bytes + k * (f.bits_per_sample / 8), f);
      if (!v) return std::unexpected(v.error());
      if (!std::isfinite(*v)) return std::unexpected(non_finite(frame, k));
      out.push_back(*v);
    }
  }
  return out;
}

// Finds the largest magnitude among the samples and three interpolated points after each, at a
// quarter, a half and three quarters of a frame. Each point is a 24-tap windowed-sinc sum; an
// incomplete last frame is ignored.
double true_peak(std::span<const double> samples, std::size_t channels) {
  if (channels == 0) return 0.0;
  const std::int64_t F = static_cast<std::int64_t>(samples.size() / channels);
  const double pi = std::numbers::pi;
  double coef[3][24];
  const double positions[3] = {0.25, 0.5, 0.75};
  for (int p = 0; p < 3; ++p) {
    for (int j = 0; j < 24; ++j) {
      // Distance from tap j to the wanted position, with tap 11 on the current frame: for position
      // 0.25, taps 11 and 12 lie at 0.25 and -0.75. The magnitude stays below 12, where the window
      // reaches zero.
      const double h = positions[p] - (static_cast<double>(j) - 11.0);
      const double sinc = h == 0.0 ? 1.0 : std::sin(pi * h) / (pi * h);
      const double window =
          0.42 + 0.5 * std::cos(pi * h / 12.0) + 0.08 * std::cos(2.0 * pi * h / 12.0);
      coef[p][j] = window * sinc;
    }
  }
  auto sample = [&](std::int64_t frame, std::size_t c) {
    // Frames outside the signal read as zero, so the filter can run past both ends.
    return (frame < 0 || frame >= F) ? 0.0 : samples[frame * channels + c];
  };
  double best = 0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    // Starts one frame early so that the rise from silence into frame 0 is interpolated too; the
    // last step covers the stretch after the final frame.
    for (std::int64_t t = -1; t <= F - 1; ++t) {
      double window[24];
      for (int j = 0; j < 24; ++j) window[j] = sample(t - 11 + j, c);
      best = std::max(best, std::fabs(sample(t, c)));
      for (int p = 0; p < 3; ++p) {
        double sum = 0.0;
        for (int j = 0; j < 24; ++j) sum += coef[p][j] * window[j];
        best = std::max(best, std::fabs(sum));
      }
    }
  }
  return best;
}

std::optional<double> gated_mean(const std::vector<double>& powers, double threshold) {
  if (powers.empty()) return std::nullopt;
  double sum = 0.0;
  std::size_t count = 0;
  for (double p : powers) {
    // The power must lie strictly above the threshold; one exactly on it is dropped. Zero powers
    // are excluded before the logarithm is taken.
    if (p > 0.0 && 10.0 * std::log10(p) - 0.691 > threshold) {
      sum += p;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

std::optional<double> lufs(std::span<const double> samples, std::size_t channels, double rate,
                           std::vector<double>* block_powers) {
  // The negated comparison also rejects a NaN rate.
  if (channels == 0 || !(rate > 0.0)) return std::nullopt;
  const std::uint64_t F = samples.size() / channels;
  // Blocks of 400 ms start every 100 ms, so at 48000 Hz 19200 frames with a hop of 4800 and
  // neighbours sharing three quarters of their frames.
  const std::uint64_t B = to_u64_saturating(std::round(0.4 * rate));
  const std::uint64_t Hop = to_u64_saturating(std::round(0.1 * rate));
  if (B == 0 || Hop == 0 || F < B) return std::nullopt;
  // Counts complete blocks only; frames after the last one are left out. One second at 48000 Hz
  // gives (48000 - 19200) / 4800 + 1 = 7.
  const std::uint64_t N = (F - B) / Hop + 1;
  std::vector<double> power(N, 0.0);
  const double pi = std::numbers::pi;
  // High shelf.
  double K = std::tan(pi * 1681.974450955533 / rate);
  double Q = 0.7071752369554196;
  const double Vh = std::pow(10.0, 3.999843853973347 / 20.0);
  const double Vb = std::pow(Vh, 0.4996667741545416);
  double a0 = 1 + K / Q + K * K;
  // The coefficients are divided by a0 here because biquad assumes a leading feedback coefficient
  // of 1.
  const double sb0 = (Vh + Vb * K / Q + K * K) / a0, sb1 = 2 * (K * K - Vh) / a0,
               sb2 = (Vh - Vb * K / Q + K * K) / a0, sa1 = 2 * (K * K - 1) / a0,
               sa2 = (1 - K / Q + K * K) / a0;
  // High pass.
  K = std::tan(pi * 38.13547087602444 / rate);
  Q = 0.5003270373238773;
  // K and Q now hold the high-pass values, so a0 has to be computed again before the feedback
  // terms use it.
  a0 = 1 + K / Q + K * K;
  // The feed-forward terms stay at 1, -2, 1; only the feedback terms are divided by a0.
  const double hb0 = 1, hb1 = -2, hb2 = 1, ha1 = 2 * (K * K - 1) / a0,
               ha2 = (1 - K / Q + K * K) / a0;
  // Filters a whole channel from a zero state, so nothing carries over between channels or between
  // the two stages.
  auto biquad = [](const std::vector<double>& x, double b0, double b1, double b2, double a1,
                   double a2) {
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
      y[n] = b0 * x[n] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x[n];
      y2 = y1;
      y1 = y[n];
    }
    return y;
  };
  for (std::size_t c = 0; c < channels; ++c) {
    double weight = 1.0;
    // Only six-channel input gets special weights: index 3 is left out, and 4 and 5 count 1.41
    // times. Other layouts weight all channels equally.
    if (channels == 6) {
      if (c == 3) continue;
      if (c == 4 || c == 5) weight = 1.41;
    }
    std::vector<double> x(F);
    for (std::uint64_t n = 0; n < F; ++n) x[n] = samples[n * channels + c];
    const std::vector<double> y = biquad(x, sb0, sb1, sb2, sa1, sa2);
    const std::vector<double> z = biquad(y, hb0, hb1, hb2, ha1, ha2);
    for (std::uint64_t k = 0; k < N; ++k) {
      double sum = 0.0;
      // Sums each block afresh in place of a sliding sum, which costs time but lets no rounding
      // error build up from block to block.
      for (std::uint64_t n = k * Hop; n < k * Hop + B; ++n) sum += z[n] * z[n];
      power[k] += sum * weight / static_cast<double>(B);
    }
  }
  // Copied before gating, so the caller gets the powers even when no block passes. The early
  // returns above leave the vector untouched.
  if (block_powers != nullptr) *block_powers = power;
  const auto m1 = gated_mean(power, -70.0);
  if (!m1) return std::nullopt;
  // The second threshold lies 10 below the loudness of the first mean: a mean power of 0.01 gives
  // -20.691 and a threshold of -30.691.
  const double relative = 10 * std::log10(*m1) - 0.691 - 10;
  const auto m2 = gated_mean(power, relative);
  if (!m2) return std::nullopt;
  return 10 * std::log10(*m2) - 0.691;
}

std::expected<OutputLevel, WaveformAnalysisError> measure(std::span<const std::uint8_t> bytes) {
  WavFacts facts;
  auto samples = level_samples(bytes, &facts);
  if (!samples) return std::unexpected(samples.error());
  const double p = true_peak(*samples, facts.channels);
  const auto L = lufs(*samples, facts.channels, facts.sample_rate_hz);
  OutputLevel out;
  // A zero peak has no logarithm, so the peak stays unset and the gain keeps its default.
  if (p > 0) {
    const double d = 20 * std::log10(p);
    // Adding 0.0 turns a minus zero left by rounding into plus zero.
    out.true_peak_dbtp = std::round(d * 100) / 100 + 0.0;
    // The gain brings the peak down to -1 dB and is never positive. Rounding down avoids
    // attenuating too little: a peak of 2.0 is 6.0206 dB, and -7.0206 becomes -7.03.
    out.gain_db = std::floor(std::min(-1 - d, 0.0) * 100) / 100 + 0.0;
  }
  if (L) out.loudness_lufs = std::round(*L * 100) / 100 + 0.0;
  return out;
}

}  // namespace vorel::media::reference
