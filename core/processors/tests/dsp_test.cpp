/*
 * Checks the spectrum, tempo and key detectors against signals whose answers can be worked out by
 * hand, such as constants, sines, click tracks and triads. Some tests run a whole detector from
 * samples; others hand made-up scores or chroma to the last step, so that peaks and ties sit
 * exactly where the case needs them. Failures are compared by their message, and the length limits
 * for tempo and key are probed one sample below and exactly at the limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "builtin/dsp_steps.hpp"
#include "vorel/processors/builtin/dsp.hpp"
#include "wav_fixture.hpp"

namespace {

namespace pa = vorel::processor_api;
namespace vp = vorel::processors;
using vorel::processors::testing::clicks;

TEST(FrameMagnitudes, ConstantAndSineFrames) {
  const auto window = vp::hann_window(1024);
  EXPECT_EQ(window[0], 0.0);
  // The periodic window peaks exactly at its middle sample: 0.5 - 0.5 * cos(pi) is 1.
  EXPECT_EQ(window[512], 1.0);
  std::vector<float> ones(1024, 1.0f);
  auto dc = vp::frame_magnitudes(ones, 0, window);
  // A frame of 1024 gives bins 0 to 511; the bin at half the sample rate is not included.
  ASSERT_EQ(dc.size(), 512u);
  EXPECT_NEAR(dc[0], 512.0, 1e-9);  // sum of a periodic Hann window of 1024
  // The cosine term of the window puts half of the DC magnitude into the neighbouring bin, 1024 /
  // 4 = 256, and nothing into bin 2.
  EXPECT_NEAR(dc[1], 256.0, 1e-9);
  EXPECT_NEAR(dc[2], 0.0, 1e-9);
  std::vector<float> sine(1024);
  for (std::size_t n = 0; n < sine.size(); ++n) {
    // Exactly 40 cycles fit into the frame, so the peak belongs in bin 40.
    sine[n] = static_cast<float>(std::sin(2 * 3.141592653589793 * 40 * n / 1024.0));
  }
  auto s = vp::frame_magnitudes(sine, 0, window);
  EXPECT_EQ(std::max_element(s.begin(), s.end()) - s.begin(), 40);
  // past the end counts as zero: a frame starting beyond the samples is silent
  auto beyond = vp::frame_magnitudes(sine, 4096, window);
  EXPECT_EQ(std::accumulate(beyond.begin(), beyond.end(), 0.0), 0.0);
  // the reusing form gives the same bits
  vp::FrameSpectrum spectrum(1024);
  std::vector<double> again;
  spectrum.magnitudes(sine, 0, again);
  EXPECT_EQ(again, s);
}

TEST(EstimateTempo, ClickEvery22050SamplesPeaksAtLag43) {
  // A click each half second is 120 BPM. The constant 5167.96875 used below is 60 * 44100 / 512,
  // the tempo of a lag of one step of 512 samples. The clicks are 22050 / 512 = 43.07 steps apart,
  // so 43 is the nearest whole lag.
  auto x = clicks(44100 * 20, 22050);
  auto r = vp::estimate_tempo(x, 44100);
  ASSERT_TRUE(r.has_value()) << r.error();
  // lag 43 alone is 120.19 BPM; the refinement moves towards 120
  EXPECT_LT(std::fabs(r->bpm - 120.0), std::fabs(5167.96875 / 43 - 120.0));
  // The refinement may move the peak by less than half a lag, which here means between about 118.8
  // and 121.6 BPM.
  EXPECT_GT(r->bpm, 5167.96875 / 43.5);
  EXPECT_LT(r->bpm, 5167.96875 / 42.5);
  ASSERT_TRUE(r->confidence.has_value());
  EXPECT_GE(*r->confidence, 0.0);
  EXPECT_LE(*r->confidence, 1.0);
  bool near_60 = false;
  for (const auto& a : r->alternatives) {
    // Lag 86 is twice 43, the half-tempo reading. The tight tolerance shows that alternatives are
    // reported at their whole lag, without refinement.
    near_60 = near_60 || std::fabs(a.bpm - 5167.96875 / 86) < 1e-9;
    EXPECT_GT(std::fabs(a.bpm - r->bpm), 1.0);
  }
  EXPECT_TRUE(near_60);
  EXPECT_LE(r->alternatives.size(), 3u);
}

TEST(EstimateTempo, FailureTable) {
  struct C {
    std::vector<float> samples;
    const char* message;
  };
  // The second case is one sample short of the length that succeeds at the end of the test. The
  // five seconds of silence are long enough to pass the length check, so that case fails on the
  // onsets instead.
  std::vector<C> cases = {
      {std::vector<float>(1023, 0.5f), "audio is too short for tempo analysis"},
      {clicks(161791, 22050), "audio is too short for tempo analysis"},
      {std::vector<float>(44100 * 5, 0.0f), "audio has no measurable onsets"},
  };
  for (const C& c : cases) {
    auto r = vp::estimate_tempo(c.samples, 44100);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(vp::estimate_tempo(clicks(161792, 22050), 44100).has_value());
}

TEST(EstimateTempo, StopFlagEndsTheDetector) {
  // The flag is set before the call and the samples are long enough for both detectors, so the
  // stop is the reason for the failure and not the length.
  std::atomic<bool> stop = true;
  auto r = vp::estimate_tempo(clicks(44100 * 10, 22050), 44100, &stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), vp::kStoppedMessage);
  auto k = vp::estimate_key(clicks(44100 * 10, 22050), 44100, &stop);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), vp::kStoppedMessage);
}

TEST(TempoFromScores, RankingRefinementAndAlternatives) {
  const double p = 5167.96875;
  // equal peaks at lags 30 and 60: the shorter lag ranks first
  std::vector<double> s(105, 0.0);
  s[29] = 0.1, s[30] = 0.5, s[31] = 0.1;  // equal neighbours: no refinement
  // The neighbours are unequal on purpose: the alternative is still expected at exactly p / 60, so
  // only the best peak is refined.
  s[59] = 0.1, s[60] = 0.5, s[61] = 0.2;
  auto r = vp::detail::tempo_from_scores(s, 24, 104, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bpm, p / 30);
  EXPECT_EQ(r->confidence, 0.5);
  ASSERT_EQ(r->alternatives.size(), 1u);
  EXPECT_EQ(r->alternatives[0].bpm, p / 60);
  // a second-ranked peak within 1 BPM is skipped and not replaced by rank 5
  std::vector<double> t(105, 0.0);
  // Lags 103 and 101 are 50.17 and 51.17 BPM, just under 1 BPM apart, so the second rank is
  // dropped. Ranks three and four, lags 90 and 80, remain; lag 70 has rank five and does not move
  // up.
  t[103] = 0.9, t[101] = 0.8, t[90] = 0.3, t[80] = 0.2, t[70] = 0.1, t[40] = 0.05;
  auto q = vp::detail::tempo_from_scores(t, 24, 104, p);
  ASSERT_TRUE(q.has_value());
  std::vector<double> alts;
  for (const auto& a : q->alternatives) alts.push_back(a.bpm);
  EXPECT_EQ(alts, (std::vector<double>{p / 90, p / 80}));
  // minLag and maxLag are never peaks
  std::vector<double> edges(105, 0.0);
  // The highest scores sit on the two ends of the range, and the zeros between them form no peak,
  // so nothing is left to choose.
  edges[24] = 1, edges[104] = 1;
  auto e = vp::detail::tempo_from_scores(edges, 24, 104, p);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "audio has no stable tempo");
}

TEST(EstimateKey, ProfilesRotatedToEveryTonicGiveThatKey) {
  for (int mode = 0; mode < 2; ++mode) {
    const double* profile = mode == 0 ? vp::kMajorProfile : vp::kMinorProfile;
    for (int t = 0; t < 12; ++t) {
      double chroma[12];
      // Moves the profile's tonic to pitch class t. With t = 9, entry 0 lands on index 9 and entry
      // 3 wraps round to index 0. The chroma then equals one candidate's profile, hence the
      // expected correlation of 1.
      for (int k = 0; k < 12; ++k) chroma[(t + k) % 12] = profile[k];
      auto r = vp::detail::key_from_chroma(std::span<const double, 12>(chroma));
      EXPECT_EQ(static_cast<int>(r.pitch_class), t);
      EXPECT_EQ(static_cast<int>(r.mode), mode);
      EXPECT_NEAR(*r.confidence, 1.0, 1e-12);
      ASSERT_EQ(r.alternatives.size(), 3u);
      for (const auto& a : r.alternatives) {
        EXPECT_FALSE(a.pitch_class == r.pitch_class && a.mode == r.mode);
      }
    }
  }
}

TEST(EstimateKey, TiesKeepCandidateOrderAndNegativesClampToZero) {
  // A flat chroma has no variance, so each candidate correlates at 0 and only the candidate order
  // decides: major before minor on C, then Cs.
  double flat[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  auto r = vp::detail::key_from_chroma(std::span<const double, 12>(flat));
  EXPECT_EQ(r.pitch_class, pa::CanonicalKeyPitchClass::C);
  EXPECT_EQ(r.mode, pa::KeyMode::Major);
  EXPECT_EQ(r.confidence, 0.0);
  ASSERT_EQ(r.alternatives.size(), 3u);
  EXPECT_EQ(r.alternatives[0].mode, pa::KeyMode::Minor);
  EXPECT_EQ(r.alternatives[1].pitch_class, pa::CanonicalKeyPitchClass::Cs);
  // the inverted major profile: every alternative but the best correlates negatively
  double inverted[12];
  // Subtracting from a constant turns the correlation with the C major profile into -1; the 10
  // itself has no effect, since correlation ignores an offset.
  for (int k = 0; k < 12; ++k) inverted[k] = 10 - vp::kMajorProfile[k];
  auto n = vp::detail::key_from_chroma(std::span<const double, 12>(inverted));
  for (const auto& a : n.alternatives) EXPECT_GE(*a.confidence, 0.0);
}

TEST(PearsonCorrelation, Values) {
  double x[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  double y[12] = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24};
  double z[12] = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  double c[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  using S = std::span<const double, 12>;
  EXPECT_NEAR(vp::pearson_correlation(S(x), S(y)), 1.0, 1e-15);
  EXPECT_NEAR(vp::pearson_correlation(S(x), S(z)), -1.0, 1e-15);
  // A constant series has zero variance, and the result must be exactly 0 instead of the NaN that
  // a division by zero would give.
  EXPECT_EQ(vp::pearson_correlation(S(x), S(c)), 0.0);
}

TEST(EstimateKey, ToneTriadsAndFailures) {
  auto tone = [](std::initializer_list<double> freqs, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0;
      for (double f : freqs) v += std::sin(2 * 3.141592653589793 * f * i / 44100.0);
      // At most three sines are summed, so dividing by 4 keeps the samples within 0.75 of zero.
      x[i] = static_cast<float>(v / 4);
    }
    return x;
  };
  auto c_major = vp::estimate_key(tone({261.63, 329.63, 392.0}, 44100 * 3), 44100);
  ASSERT_TRUE(c_major.has_value());
  EXPECT_EQ(c_major->pitch_class, pa::CanonicalKeyPitchClass::C);
  EXPECT_EQ(c_major->mode, pa::KeyMode::Major);
  // Shares 261.63 and 329.63 Hz with the C major triad above, so the one differing note has to
  // decide between the two keys.
  auto a_minor = vp::estimate_key(tone({220.0, 261.63, 329.63}, 44100 * 3), 44100);
  ASSERT_TRUE(a_minor.has_value());
  EXPECT_EQ(a_minor->pitch_class, pa::CanonicalKeyPitchClass::A);
  EXPECT_EQ(a_minor->mode, pa::KeyMode::Minor);

  auto short_one = vp::estimate_key(tone({440.0}, 12287), 44100);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error(), "audio is too short for key analysis");
  EXPECT_TRUE(vp::estimate_key(tone({440.0}, 12288), 44100).has_value());
  // Longer than the 12288 samples needed, so the failure comes from the silence and not from the
  // length.
  auto silent = vp::estimate_key(std::vector<float>(44100, 0.0f), 44100);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "audio has no tonal content");
}

}  // namespace
