// The streaming waveform analysis and level measurement against the plain
// step-by-step definitions in reference.cpp: equal to the last bit over a
// table of generated files.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "media_support.hpp"
#include "reference.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/kernel_copy.hpp"
#include "vorel/media/level/level.hpp"
#include "vorel/media/level/lufs.hpp"
#include "vorel/media/level/true_peak.hpp"

namespace vorel::media {
namespace {

using testing::Format;
using testing::Signal;

// Comparing the raw bits tells 0.0 from -0.0 and lets two identical NaNs count as equal, neither
// of which == on doubles does.
std::uint64_t bits_of(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// A macro rather than a function, so that a failure is reported at the line of the check that used
// it.
#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(bits_of(a), bits_of(b)) << (a) << " vs " << (b)

// Two absent values count as the same. The assertion comes first because the bit comparison
// dereferences both sides; when it fails it leaves this helper but not the calling test.
void expect_same(const std::optional<double>& a, const std::optional<double>& b, const char* what) {
  ASSERT_EQ(a.has_value(), b.has_value()) << what;
  if (a) {
    EXPECT_EQ(bits_of(*a), bits_of(*b)) << what << ": " << *a << " vs " << *b;
  }
}

void expect_same_analysis(const AudioAnalysis& a, const AudioAnalysis& b) {
  EXPECT_EQ(a.source, b.source);
  EXPECT_SAME_BITS(a.peak_amplitude, b.peak_amplitude);
  EXPECT_SAME_BITS(a.rms_amplitude, b.rms_amplitude);
  EXPECT_EQ(a.clipped_samples, b.clipped_samples);
  // Both lengths must agree before the loop, which uses the min size to index four arrays. Inside
  // the loop an assertion stops at the first differing bucket instead of printing thousands.
  ASSERT_EQ(a.peaks.min.size(), b.peaks.min.size());
  ASSERT_EQ(a.peaks.max.size(), b.peaks.max.size());
  for (std::size_t i = 0; i < a.peaks.min.size(); ++i) {
    ASSERT_EQ(bits_of(a.peaks.min[i]), bits_of(b.peaks.min[i])) << "min bucket " << i;
    ASSERT_EQ(bits_of(a.peaks.max[i]), bits_of(b.peaks.max[i])) << "max bucket " << i;
  }
  EXPECT_EQ(a.peaks.frames, b.peaks.frames);
  EXPECT_EQ(a.audible, b.audible);
  EXPECT_SAME_BITS(a.audible.leading_silence_sec, b.audible.leading_silence_sec);
  EXPECT_SAME_BITS(a.audible.trailing_silence_sec, b.audible.trailing_silence_sec);
  // The type's own comparison comes last, after the checks that can name the field that differs.
  EXPECT_TRUE(a == b);
}

// One generated file. frames counts sample frames, so the file holds frames * channels samples.
struct Case {
  Format format;
  std::uint32_t rate;
  std::uint32_t channels;
  std::size_t frames;
  Signal signal;
  bool extensible = false;
};

std::string describe(const Case& c) {
  return std::string(testing::format_name(c.format)) + " " + std::to_string(c.rate) + " Hz " +
         std::to_string(c.channels) + " ch " + std::to_string(c.frames) + " frames signal " +
         std::to_string(static_cast<int>(c.signal));
}

// A row's position is part of its test name and of its signal seed. Inserting a row in the middle
// renames the tests after it and gives them different samples; appending leaves the existing ones
// as they were.
const std::vector<Case>& cases() {
  // The lengths and rates sit around the 400 ms block. At 48000 Hz a block is 19200 frames, so
  // 19200 gives one block and 19199 gives none. At 12345 Hz a quarter of a block is 1234.5 frames,
  // which no whole hop can match. At 1004 Hz a hop of 100 frames against a block of just over 400
  // lets a fifth block start before the first ends. At 4 Hz a hop is 0.4 frames and comes out as
  // zero.
  static const std::vector<Case> table = {
      {Format::Pcm16, 8000, 1, 8000, Signal::Music},
      {Format::Pcm8, 11025, 2, 10000, Signal::Music},
      {Format::Pcm24, 22050, 1, 11025, Signal::Music},
      {Format::Pcm16, 44100, 2, 52920, Signal::Music},
      {Format::F32, 44100, 2, 44100, Signal::Clipping},
      {Format::Pcm24, 48000, 2, 48000, Signal::Music, true},
      {Format::F64, 48000, 2, 33600, Signal::Impulses},
      {Format::Pcm16, 48000, 6, 28800, Signal::Music, true},
      {Format::F32, 48000, 8, 24000, Signal::Music, true},
      {Format::Pcm32, 96000, 3, 48000, Signal::Music},
      {Format::F64, 88200, 4, 39690, Signal::Music},
      {Format::Pcm24, 192000, 2, 96000, Signal::Music},
      {Format::F32, 192000, 5, 80640, Signal::Music, true},
      {Format::Pcm16, 32000, 7, 16000, Signal::Clipping},
      {Format::Pcm32, 16000, 1, 4800, Signal::Music},   // shorter than one 400 ms block
      {Format::Pcm16, 48000, 2, 19200, Signal::Music},  // exactly one block
      {Format::Pcm16, 48000, 2, 19199, Signal::Music},  // one frame short of a block
      {Format::F32, 44100, 1, 5, Signal::Music},        // fewer frames than the taps
      {Format::Pcm24, 48000, 2, 48000, Signal::Silence},
      {Format::F64, 48000, 1, 24000, Signal::Silence},
      {Format::Pcm16, 12345, 3, 12345, Signal::Music},  // block length not 4 hops
      {Format::Pcm16, 1004, 1, 2008, Signal::Music},    // five blocks overlap a frame
      {Format::Pcm16, 14, 2, 100, Signal::Music},       // six blocks overlap a frame
      {Format::F32, 8000, 12, 4000, Signal::Music},     // more than eight channels
      {Format::Pcm16, 4, 1, 40, Signal::Music},         // no hop: no loudness
  };
  return table;
}

// Every case runs once per kernel copy; a copy this CPU cannot run is
// skipped, and says so.
class StreamingEquivalence : public ::testing::TestWithParam<std::tuple<std::size_t, KernelCopy>> {
 protected:
  void SetUp() override {
    const KernelCopy copy = std::get<1>(GetParam());
    // Forces the copy for the whole process, not just for this object. Skipping in SetUp keeps the
    // test body from running, but TearDown still runs.
    if (!set_kernel_copy_for_tests(copy)) {
      GTEST_SKIP() << "kernel copy " << kernel_copy_name(copy)
                   << " skipped: this CPU cannot run it";
    }
  }
  // Clears the forced choice so that it does not carry over into later tests.
  void TearDown() override { set_kernel_copy_for_tests(std::nullopt); }
};

TEST_P(StreamingEquivalence, MatchesTheStepByStepDefinitions) {
  const std::size_t index = std::get<0>(GetParam());
  const Case& c = cases()[index];
  SCOPED_TRACE(describe(c) + ", kernel copy " +
               std::string(kernel_copy_name(active_kernel_copy())));
  // The seed depends on the row alone, so each kernel copy is given exactly the same samples and a
  // failing case can be run again.
  const auto signal = testing::make_signal(c.signal, c.rate, c.channels, c.frames, 7 + index);
  const auto wav = testing::encode_wav({c.format, c.rate, c.channels, c.extensible}, signal);

  // The limits cover both ends: the five-frame row has fewer frames than even the limit of 7,
  // while 96000 frames under a limit of 7 put more than 13000 frames in a bucket.
  for (std::uint64_t limit : {4096u, 480u, 7u}) {
    auto fast = waveform_buckets(wav, limit);
    auto slow = reference::waveform(wav, limit);
    ASSERT_TRUE(fast.has_value()) << fast.error().message;
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    expect_same_analysis(*fast, *slow);
  }

  auto fast_level = measure_level(wav);
  auto slow_level = reference::measure(wav);
  ASSERT_TRUE(fast_level.has_value()) << fast_level.error().message;
  ASSERT_TRUE(slow_level.has_value());
  expect_same(fast_level->true_peak_dbtp, slow_level->true_peak_dbtp, "true peak");
  expect_same(fast_level->loudness_lufs, slow_level->loudness_lufs, "loudness");
  EXPECT_SAME_BITS(fast_level->gain_db, slow_level->gain_db);

  // The unrounded figures, and the same meters fed in uneven pieces.
  WavFacts facts;
  auto samples = reference::level_samples(wav, &facts);
  ASSERT_TRUE(samples.has_value());
  auto decoded = decode_level_samples(wav);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->interleaved.size(), samples->size());
  // Decoding is compared before the meters. Both sides of the checks below then use the reference
  // samples, so a mismatch there lies in the metering and not in the decoding.
  for (std::size_t i = 0; i < samples->size(); ++i) {
    ASSERT_EQ(bits_of(decoded->interleaved[i]), bits_of((*samples)[i])) << "sample " << i;
  }
  const double ref_peak = reference::true_peak(*samples, c.channels);
  std::vector<double> ref_powers;
  const auto ref_lufs = reference::lufs(*samples, c.channels, c.rate, &ref_powers);
  // rate * 2 / 5 is 400 ms in frames, for example 48000 * 2 / 5 = 19200. Music at least that long
  // must have a loudness; otherwise the optional comparison could pass with nothing on either
  // side.
  if (c.signal == Signal::Music && c.rate >= 8000 && c.frames >= c.rate * 2 / 5) {
    EXPECT_TRUE(ref_lufs.has_value());  // the comparison is not between two absences
  }
  EXPECT_SAME_BITS(true_peak_4x(*samples, c.channels), ref_peak);
  expect_same(lufs_integrated(*samples, c.channels, c.rate), ref_lufs, "lufs");

  // Piece sizes in frames that do not line up with hops or blocks, so a block's sum and the peak
  // filter's history have to carry over from one push to the next. The result must not depend on
  // where the input was cut.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // The size counts interleaved samples: 80640 frames of five channels make 403200 and skip the
    // one-frame pieces, while 24000 frames of eight channels make 192000 and keep them.
    if (piece == 1 && samples->size() > 200000) continue;  // keep the run short
    TruePeakMeter peak(c.channels);
    // The loudness meter is told the total frame count up front, and the pushes below add up to
    // exactly that.
    LoudnessMeter loudness(c.channels, c.rate, c.frames);
    for (std::size_t f = 0; f < c.frames; f += piece) {
      // The last piece is cut to what remains: five frames in pieces of 7 give a single push of 5.
      // Offsets are in frames, so the pointer moves by f * channels.
      const std::size_t n = std::min(piece, c.frames - f);
      peak.push(samples->data() + f * c.channels, n);
      loudness.push(samples->data() + f * c.channels, n);
    }
    EXPECT_SAME_BITS(peak.finish(), ref_peak);
    expect_same(loudness.finish(), ref_lufs, "lufs in pieces");
    // Block powers are compared even where the loudness itself is absent. The check is passed over
    // when the reference has neither a loudness nor a block. The meter's powers are read after
    // finish.
    if (ref_lufs || !ref_powers.empty()) {
      ASSERT_EQ(loudness.block_powers().size(), ref_powers.size());
      for (std::size_t k = 0; k < ref_powers.size(); ++k) {
        ASSERT_EQ(bits_of(loudness.block_powers()[k]), bits_of(ref_powers[k])) << "block " << k;
      }
    }
  }
}

// Pairs each row with each kernel copy. The generated names must be unique and may use only
// letters, digits and underscores; the row index keeps them apart within a copy.
INSTANTIATE_TEST_SUITE_P(
    GeneratedFiles, StreamingEquivalence,
    ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()),
                       ::testing::ValuesIn(kAllKernelCopies)),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, KernelCopy>>& info) {
      return "case" + std::to_string(std::get<0>(info.param)) + "_" +
             std::string(kernel_copy_name(std::get<1>(info.param)));
    });

// The parameterized tests are registered under the GeneratedFiles prefix, so this plain test can
// share their suite name. No kernel copy is forced here.
TEST(StreamingEquivalence, FilesReadThroughBoundedBuffersGiveTheSameResults) {
  testing::ScratchDir dir;
  // Long enough for several 1 MiB reads.
  const Case c{Format::Pcm24, 48000, 2, 48000 * 8, Signal::Music};
  const auto wav =
      testing::encode_wav({c.format, c.rate, c.channels},
                          testing::make_signal(c.signal, c.rate, c.channels, c.frames, 3));
  const auto path = dir / "take.wav";
  testing::write_file(path, wav);
  auto from_file = measure_level_file(path.string());
  auto from_memory = measure_level(wav);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
  ASSERT_TRUE(from_memory.has_value());
  EXPECT_EQ(*from_file, *from_memory);
  auto wave_file = waveform_buckets_file(path.string(), 4096);
  auto wave_memory = waveform_buckets(wav, 4096);
  ASSERT_TRUE(wave_file.has_value()) << wave_file.error().message;
  ASSERT_TRUE(wave_memory.has_value());
  expect_same_analysis(*wave_file, *wave_memory);
}

TEST(StreamingEquivalence, NonFiniteSampleStopsBothAtTheSamePlace) {
  auto signal = testing::make_signal(Signal::Music, 48000, 3, 30000, 11);
  // An interleaved index is frame * channels + channel, so this is frame 20000, channel 2. The
  // infinity comes later in the file but in a lower channel. A search that finished one channel
  // before the next would report frame 25000, channel 0; the expected message fixes the order as
  // frame by frame. Both numbers in the message count from zero.
  signal[20000 * 3 + 2] = std::nan("");
  signal[25000 * 3 + 0] = INFINITY;
  const auto wav = testing::encode_wav({Format::F32, 48000, 3}, signal);
  auto fast = measure_level(wav);
  auto slow = reference::measure(wav);
  ASSERT_FALSE(fast.has_value());
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(fast.error().code, "non_finite_sample");
  EXPECT_EQ(fast.error().message, "non-finite sample at frame 20000, channel 2");
  EXPECT_EQ(fast.error().message, slow.error().message);
  // The waveform path must stop at the same sample with the same text, although it is separate
  // from the level path.
  auto wave = waveform_buckets(wav, 4096);
  ASSERT_FALSE(wave.has_value());
  EXPECT_EQ(wave.error().message, "non-finite sample at frame 20000, channel 2");
}

}  // namespace
}  // namespace vorel::media
