/*
 * Estimates tempo and musical key from raw samples with a plain FFT. Both estimators cut the audio
 * into overlapping Hann-windowed frames and take magnitudes from a reusable spectrum object. Tempo
 * turns the rises between frames into an onset curve and looks for the lag at which that curve
 * repeats; key sums the magnitudes by pitch class and compares them with two reference profiles.
 * Each estimator ends in a separate step that ranks the candidates and fills in confidence and
 * alternatives. The stop flag is polled inside the long loops, and a set flag ends the estimate
 * with an error.
 */
#include "vorel/processors/builtin/dsp.hpp"

#include "builtin/dsp_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace vorel::processors {

namespace pa = vorel::processor_api;

// Indexed by semitones above the tonic, so a chroma vector has to be rotated to its candidate
// tonic before it is compared with this or the minor profile.
const double kMajorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
const double kMinorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

namespace {

constexpr double kPi = std::numbers::pi;

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

double clamp01(double x) {
  return std::min(std::max(x, 0.0), 1.0);
}

// A double to an unsigned whole number: NaN and negatives become 0, values
// beyond the range the largest value.
std::size_t to_unsigned(double x) {
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::size_t>(x);
}

// Rounded note number to a signed whole number; NaN becomes 0.
std::int64_t to_signed(double x) {
  if (std::isnan(x)) return 0;
  // Converting a double outside the range of int64 is undefined behaviour, so the cut is made at
  // 9.2e18, just inside the limit of about 9.223e18.
  if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}

}  // namespace

// The running twiddle of a stage restarts at 1 in every block, so its
// values are the same in every block and every frame: the recurrence runs
// once here, and every butterfly uses exactly the value it would compute.
FftPlan::FftPlan(std::size_t size) : size(size) {
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    // Here j counts in bit-reversed order: the carry runs from the top bit downwards. For size 8,
    // j takes the values 4, 2, 6, 1, 5, 3, 7 as i goes from 1 to 7.
    std::size_t bit = size >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair is recorded once, from its lower index; swapping it a second time would undo it.
    // Size 8 gives (1,4) and (3,6).
    if (i < j) swaps.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
  }
  // The stages are laid end to end with m / 2 values each, so size 8 stores 1 + 2 + 4 = 7
  // twiddles. run() walks them in this same order.
  for (std::size_t m = 2; m <= size; m <<= 1) {
    const double angle = -2 * kPi / static_cast<double>(m);
    const double step_re = std::cos(angle);
    const double step_im = std::sin(angle);
    double w_re = 1.0;
    double w_im = 0.0;
    for (std::size_t j = 0; j < m / 2; ++j) {
      twiddle_re.push_back(w_re);
      twiddle_im.push_back(w_im);
      const double next_re = w_re * step_re - w_im * step_im;
      const double next_im = w_re * step_im + w_im * step_re;
      w_re = next_re;
      w_im = next_im;
    }
  }
}

namespace {

// One block's butterflies; the halves never overlap, which lets the
// compiler run several butterflies per instruction (the same operations on
// each element, so the same bits).
void butterflies(double* __restrict a_re, double* __restrict a_im, double* __restrict b_re,
                 double* __restrict b_im, const double* __restrict tw_re,
                 const double* __restrict tw_im, std::size_t half) {
  for (std::size_t k = 0; k < half; ++k) {
    const double t_re = tw_re[k] * b_re[k] - tw_im[k] * b_im[k];
    const double t_im = tw_re[k] * b_im[k] + tw_im[k] * b_re[k];
    // The b half is written first because it needs the old a values, which the next two lines
    // overwrite.
    b_re[k] = a_re[k] - t_re;
    b_im[k] = a_im[k] - t_im;
    a_re[k] = a_re[k] + t_re;
    a_im[k] = a_im[k] + t_im;
  }
}

}  // namespace

// Transforms in place; both arrays must hold `size` values. The swaps put the input in
// bit-reversed order, which the stages need to leave the output in natural order.
void FftPlan::run(double* re, double* im) const {
  for (const auto& [i, j] : swaps) {
    std::swap(re[i], re[j]);
    std::swap(im[i], im[j]);
  }
  const double* tw_re = twiddle_re.data();
  const double* tw_im = twiddle_im.data();
  for (std::size_t m = 2; m <= size; m <<= 1) {
    const std::size_t half = m / 2;
    for (std::size_t block = 0; block < size; block += m) {
      butterflies(re + block, im + block, re + block + half, im + block + half, tw_re, tw_im, half);
    }
    // Moves on to the next stage's twiddles, past the `half` values that all blocks of this stage
    // shared.
    tw_re += half;
    tw_im += half;
  }
}

namespace detail {

std::expected<pa::BpmDetectionValueV1, std::string> tempo_from_scores(
    const std::vector<double>& score, std::size_t min_lag, std::size_t max_lag, double p) {
  std::vector<std::size_t> peaks;
  // The ends of the range are left out because a peak needs a neighbour on both sides. The test is
  // strict on the left only, so a flat top counts once, at its first lag: scores 1, 2, 2, 1 give
  // one peak.
  for (std::size_t l = min_lag + 1; l + 1 <= max_lag; ++l) {
    if (score[l] > score[l - 1] && score[l] >= score[l + 1]) peaks.push_back(l);
  }
  if (peaks.empty()) return std::unexpected("audio has no stable tempo");
  // Equal scores keep lag order, so the shorter lag, which is the faster tempo, wins a tie.
  std::stable_sort(peaks.begin(), peaks.end(),
                   [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });

  const std::size_t best = peaks[0];
  // Fits a parabola through the peak and its neighbours to find a lag between whole frames. With
  // scores 0.4, 0.8, 0.6, d is -0.6 and the offset is -0.1 / -0.6, about 0.17. At 44100 Hz, p is
  // about 5168, so a best lag of 43 gives 119.7 BPM instead of 120.2. The clamp keeps the result
  // within half a lag of the peak.
  const double d = (score[best - 1] - 2 * score[best]) + score[best + 1];
  double offset = 0.0;
  if (d != 0) {
    offset = std::min(std::max(((score[best - 1] - score[best + 1]) * 0.5) / d, -0.5), 0.5);
  }
  pa::BpmDetectionValueV1 out;
  out.bpm = p / (static_cast<double>(best) + offset);
  out.confidence = clamp01(score[best]);
  // Looks at the next three peaks at most, without refining them, and drops those within 1 BPM of
  // the chosen tempo. There can be fewer than three alternatives, or none.
  for (std::size_t r = 1; r < peaks.size() && r < 4; ++r) {
    const double tempo = p / static_cast<double>(peaks[r]);
    if (std::fabs(tempo - out.bpm) > 1) {
      out.alternatives.push_back({tempo, clamp01(score[peaks[r]])});
    }
  }
  return out;
}

pa::KeyDetectionValueV1 key_from_chroma(std::span<const double, 12> chroma) {
  struct Candidate {
    int tonic;
    pa::KeyMode mode;
    double r;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(24);
  for (int t = 0; t < 12; ++t) {
    double rotated[12];
    // Puts the candidate tonic at index 0. For t = 9, rotated[0] is chroma[9] and rotated[3] wraps
    // round to chroma[0].
    for (int k = 0; k < 12; ++k) rotated[k] = chroma[(t + k) % 12];
    candidates.push_back({t, pa::KeyMode::Major,
                          pearson_correlation(std::span<const double, 12>(rotated),
                                              std::span<const double, 12>(kMajorProfile))});
    candidates.push_back({t, pa::KeyMode::Minor,
                          pearson_correlation(std::span<const double, 12>(rotated),
                                              std::span<const double, 12>(kMinorProfile))});
  }
  // Candidates that tie stay in the order they were added: lower pitch class first, major before
  // minor. If all correlations are 0, the answer is pitch class 0 in major with confidence 0.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.r > b.r; });
  pa::KeyDetectionValueV1 out;
  out.pitch_class = static_cast<pa::CanonicalKeyPitchClass>(candidates[0].tonic);
  out.mode = candidates[0].mode;
  out.confidence = clamp01(candidates[0].r);
  for (std::size_t i = 1; i < 4; ++i) {
    out.alternatives.push_back({static_cast<pa::CanonicalKeyPitchClass>(candidates[i].tonic),
                                candidates[i].mode, clamp01(candidates[i].r)});
  }
  return out;
}

}  // namespace detail

std::vector<double> hann_window(std::size_t size) {
  std::vector<double> w(size);
  for (std::size_t n = 0; n < size; ++n) {
    // Divides by size and not by size - 1, which gives the periodic form of the window: it starts
    // at 0, peaks at 1 for n = size / 2, and does not return to 0 at the last sample.
    w[n] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(n) / static_cast<double>(size));
  }
  return w;
}

FrameSpectrum::FrameSpectrum(std::size_t size)
    : window_(hann_window(size)), plan_(size), re_(size), im_(size) {}

// Overwrites the object's own buffers, so one instance must not be used by two threads at once.
// Samples past the end of the audio count as zero. At most half the window size is returned, since
// for real input the upper half mirrors the lower.
void FrameSpectrum::magnitudes(std::span<const float> samples, std::size_t start,
                               std::vector<double>& out, std::size_t bins) {
  const std::size_t w = window_.size();
  for (std::size_t n = 0; n < w; ++n) {
    const std::size_t at = start + n;
    re_[n] = at < samples.size() ? static_cast<double>(samples[at]) * window_[n] : 0.0;
    // Needed for each frame, because the transform leaves its output in this array.
    im_[n] = 0.0;
  }
  plan_.run(re_.data(), im_.data());
  const std::size_t n = std::min(bins, w / 2);
  out.resize(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = std::hypot(re_[k], im_[k]);
}

// The one-off form of the same calculation: it builds a new plan on each call and takes the window
// from the caller, whose size must be a power of two.
std::vector<double> frame_magnitudes(std::span<const float> samples, std::size_t start,
                                     std::span<const double> window) {
  const std::size_t w = window.size();
  std::vector<double> re(w), im(w, 0.0);
  for (std::size_t n = 0; n < w; ++n) {
    const std::size_t at = start + n;
    re[n] = at < samples.size() ? static_cast<double>(samples[at]) * window[n] : 0.0;
  }
  FftPlan(w).run(re.data(), im.data());
  std::vector<double> out(w / 2);
  for (std::size_t k = 0; k < w / 2; ++k) out[k] = std::hypot(re[k], im[k]);
  return out;
}

std::expected<pa::BpmDetectionValueV1, std::string> estimate_tempo(std::span<const float> samples,
                                                                   double sample_rate,
                                                                   const std::atomic<bool>* stop) {
  constexpr std::size_t kWindow = 1024;
  constexpr std::size_t kHop = 512;
  constexpr std::size_t kRadius = 16;
  const std::size_t n = samples.size();
  const std::size_t frames = n >= kWindow ? (n - kWindow) / kHop : 0;

  // The factor is 1 / 512, the inverse of kHop, so the two have to change together.
  const double fps = sample_rate * 0.001953125;
  const double p = fps * 60;
  // Lags for 210 and 50 BPM, rounded outwards. At 44100 Hz, p is about 5168, which gives lags 24
  // to 104.
  const std::size_t min_lag = to_unsigned(std::floor(p / 210));
  const std::size_t max_lag = to_unsigned(std::ceil(p / 50));
  // The scoring below reads the autocorrelation at up to three times max_lag, so that index must
  // exist. With max_lag 104 this asks for 314 frames, about 3.7 seconds at 44100 Hz.
  const std::size_t lags = 3 * max_lag + 2;
  // Checked before the spectra: the outcome is the same, the work is saved.
  if (frames < lags) return std::unexpected("audio is too short for tempo analysis");

  FrameSpectrum spectrum(kWindow);
  std::vector<double> flux(frames, 0.0);
  std::vector<double> previous, current;
  for (std::size_t f = 0; f < frames; ++f) {
    if (stopped(stop)) return std::unexpected(kStoppedMessage);
    spectrum.magnitudes(samples, f * kHop, current);
    if (f > 0) {
      double sum = 0.0;
      for (std::size_t k = 0; k < kWindow / 2; ++k) {
        const double d = current[k] - previous[k];
        // Only rises count: a note that starts adds energy, while one that dies away should not
        // look like an onset. The first frame has nothing before it and keeps a flux of 0.
        if (d > 0) sum += d;
      }
      flux[f] = sum;
    }
    std::swap(previous, current);
  }

  std::vector<double> onset(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // The mean covers up to 33 frames centred on f and fewer near the ends. Subtracting it leaves
    // what stands out from its surroundings, so a steadily busy passage does not read as one long
    // onset.
    const std::size_t lo = f >= kRadius ? f - kRadius : 0;
    const std::size_t hi = std::min(frames - 1, f + kRadius);
    double sum = 0.0;
    for (std::size_t j = lo; j <= hi; ++j) sum += flux[j];
    const double mean = sum / static_cast<double>(hi - lo + 1);
    onset[f] = std::max(0.0, flux[f] - mean);
  }

  std::vector<double> ac(lags, 0.0);
  for (std::size_t l = 0; l < lags; ++l) {
    if (stopped(stop)) return std::unexpected(kStoppedMessage);
    if (l >= frames) break;
    double sum = 0.0;
    for (std::size_t k = 0; k + l < frames; ++k) sum += onset[k] * onset[k + l];
    ac[l] = sum;
  }
  // Lag 0 is the sum of squares, which is zero if no frame rises above its local mean. The scores
  // are divided by it, so this has to be checked first.
  if (!(ac[0] > 0)) return std::unexpected("audio has no measurable onsets");

  std::vector<double> score(max_lag + 1, 0.0);
  // 1.75 is the sum of the weights 1, 0.5 and 0.25. As no lag can exceed lag 0, this keeps a score
  // at 1 or below.
  const double norm = 1.75 * ac[0];
  for (std::size_t l = min_lag; l <= max_lag; ++l) {
    // A true beat period also repeats at two and three times its lag, so those lags support it:
    // lag 43 is helped by lags 86 and 129.
    score[l] = (ac[l] + 0.5 * ac[2 * l] + 0.25 * ac[3 * l]) / norm;
  }
  return detail::tempo_from_scores(score, min_lag, max_lag, p);
}

double pearson_correlation(std::span<const double, 12> x, std::span<const double, 12> y) {
  double sx = 0.0, sy = 0.0;
  for (std::size_t k = 0; k < 12; ++k) sx += x[k];
  for (std::size_t k = 0; k < 12; ++k) sy += y[k];
  const double mx = sx / 12;
  const double my = sy / 12;
  double cov = 0.0, vx = 0.0, vy = 0.0;
  for (std::size_t k = 0; k < 12; ++k) cov += (x[k] - mx) * (y[k] - my);
  for (std::size_t k = 0; k < 12; ++k) vx += (x[k] - mx) * (x[k] - mx);
  for (std::size_t k = 0; k < 12; ++k) vy += (y[k] - my) * (y[k] - my);
  const double v = vx * vy;
  // A flat input has no variance and yields 0 instead of a division by zero.
  return v > 0 ? cov / std::sqrt(v) : 0.0;
}

std::expected<pa::KeyDetectionValueV1, std::string> estimate_key(std::span<const float> samples,
                                                                 double sample_rate,
                                                                 const std::atomic<bool>* stop) {
  constexpr std::size_t kWindow = 8192;
  constexpr std::size_t kHop = 4096;
  const std::size_t n = samples.size();
  // The smallest accepted length, 12288 samples, yields exactly one frame.
  if (n < kWindow + kHop) return std::unexpected("audio is too short for key analysis");
  const std::size_t frames = (n - kWindow) / kHop;

  // The pitch class of every folded bin is the same in every frame: found
  // once, in bin order; -1 marks a bin below the band. `end_bin` is the
  // first bin above it, where every frame's folding ends.
  std::vector<int> pitch_class(kWindow / 2, -1);
  std::size_t end_bin = kWindow / 2;
  for (std::size_t j = 1; j < kWindow / 2; ++j) {
    // The factor is 1 / 8192, the inverse of kWindow, which makes f the frequency of bin j. At
    // 44100 Hz the bins are about 5.38 Hz apart, so the band from 55 to 5000 Hz covers bins 11 to
    // 928.
    const double f = static_cast<double>(j) * sample_rate * 0.0001220703125;
    if (f < 55) continue;
    if (f > 5000) {
      end_bin = j;
      break;
    }
    // Rounds to the nearest equal-tempered note, with 440 Hz as note 69. Bin 82 at 44100 Hz is
    // about 441.4 Hz, so it becomes note 69 and pitch class 9.
    const std::int64_t note = to_signed(std::floor(12 * std::log2(f / 440) + 69 + 0.5));
    pitch_class[j] = static_cast<int>(((note % 12) + 12) % 12);
  }

  FrameSpectrum spectrum(kWindow);
  std::vector<double> mags;
  double chroma[12] = {};
  for (std::size_t fr = 0; fr < frames; ++fr) {
    if (stopped(stop)) return std::unexpected(kStoppedMessage);
    spectrum.magnitudes(samples, fr * kHop, mags, end_bin);
    for (std::size_t j = 1; j < end_bin; ++j) {
      if (pitch_class[j] >= 0) chroma[pitch_class[j]] += mags[j];
    }
  }
  // Catches input such as digital silence, where each sum is exactly zero; very quiet audio still
  // goes on to the comparison.
  bool any = false;
  for (double c : chroma) any = any || c != 0;
  if (!any) return std::unexpected("audio has no tonal content");

  return detail::key_from_chroma(std::span<const double, 12>(chroma));
}

}  // namespace vorel::processors
