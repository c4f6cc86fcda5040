/*
 * Checks the waveform analysis from encoded bytes to result: the min/max envelope, whole-file
 * peak, RMS and clipping, the audible bounds, and the errors for bad limits or input. The tests
 * encode synthetic signals whose bucket edges, window levels and frame positions can be worked out
 * by hand, and compare mostly with exact equality. The bounds rule is also fed window levels
 * directly, single samples are decoded from raw bytes, and the file-based entry points are tried
 * on paths and headers that must be refused.
 */
#include "vorel/media/analysis.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "media_support.hpp"
#include "vorel/media/level/level.hpp"

namespace vorel::media {
namespace {

using testing::Format;

// F32 stores values beyond full scale and non-finite ones unchanged, which the clipping and
// non-finite tests need. Doubles are narrowed on the way, so expected values go through a float
// cast before an exact comparison.
std::vector<std::uint8_t> f32_wav(std::uint32_t rate, std::uint32_t channels,
                                  const std::vector<double>& samples) {
  return testing::encode_wav({Format::F32, rate, channels}, samples);
}

AudioAnalysis analyse(const std::vector<std::uint8_t>& wav, std::uint64_t limit = 4096) {
  auto a = waveform_buckets(wav, limit);
  EXPECT_TRUE(a.has_value()) << a.error().message;
  return a.value_or(AudioAnalysis{});
}

TEST(WaveformBuckets, OneBucketPerFrameWhenFramesAreFew) {
  std::vector<double> ramp(100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -0.5 + i / 100.0;
  const AudioAnalysis a = analyse(f32_wav(8000, 1, ramp));
  ASSERT_EQ(a.peaks.min.size(), 100u);
  // With 100 frames under a limit of 4096 a bucket holds a single frame, so its minimum and
  // maximum are the same sample.
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(a.peaks.min[i], a.peaks.max[i]);
    EXPECT_EQ(a.peaks.min[i], static_cast<double>(static_cast<float>(ramp[i])));
  }
  EXPECT_EQ(a.peaks.frames, 100u);
  EXPECT_EQ(a.peaks.sample_rate_hz, 8000u);
}

TEST(WaveformBuckets, BucketBoundariesFollowTheFloorRule) {
  std::vector<double> ramp(10000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = i / 10000.0;
  const AudioAnalysis a = analyse(f32_wav(8000, 1, ramp));
  ASSERT_EQ(a.peaks.min.size(), 4096u);
  // The ramp rises, so a bucket's minimum is its first frame and its maximum its last. Bucket i
  // starts at floor(i * 10000 / 4096): bucket 1 covers frames 2 to 3 and bucket 2 covers 4 to 6,
  // so widths vary but no frame is skipped or shared.
  for (std::size_t i = 0; i < 4096; ++i) {
    const std::size_t first = i * 10000 / 4096;
    const std::size_t last = (i + 1) * 10000 / 4096 - 1;
    ASSERT_EQ(a.peaks.min[i], static_cast<double>(static_cast<float>(ramp[first]))) << i;
    ASSERT_EQ(a.peaks.max[i], static_cast<double>(static_cast<float>(ramp[last]))) << i;
  }
}

TEST(WaveformBuckets, Limits) {
  const auto wav = f32_wav(8000, 1, std::vector<double>(50, 0.1));
  for (std::uint64_t bad : {0u, 4097u}) {
    auto r = waveform_buckets(wav, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "bad_bucket_limit");
    EXPECT_EQ(r.error().message, "peak bucket limit must be 1..4096");
    EXPECT_FALSE(r.error().is_wav());
  }
  EXPECT_EQ(analyse(wav, 1).peaks.max.size(), 1u);
  EXPECT_EQ(analyse(wav, 4096).peaks.max.size(), 50u);

  WavFacts facts = *parse_wav_facts(wav);
  // Changing the size in the facts tests both sides of the limit without a 512 MiB buffer.
  facts.container_bytes = 536870912;
  EXPECT_TRUE(check_waveform_limits(facts, 4096).has_value());
  facts.container_bytes = 536870913;
  auto big = check_waveform_limits(facts, 4096);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, "analysis_too_large");
  EXPECT_EQ(big.error().message, "WAV exceeds the 536870912-byte analysis limit");

  EXPECT_TRUE(waveform_buckets(f32_wav(8000, 32, std::vector<double>(32 * 4, 0.1)), 16));
  auto wide = waveform_buckets(f32_wav(8000, 33, std::vector<double>(33 * 4, 0.1)), 16);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().code, "too_many_channels");
  EXPECT_EQ(wide.error().message, "WAV has 33 channels; maximum is 32");

  auto not_wav = waveform_buckets(std::vector<std::uint8_t>(20, 0), 16);
  ASSERT_FALSE(not_wav.has_value());
  // is_wav separates errors of the WAV parser from the analysis's own, such as the bucket limit
  // above.
  EXPECT_TRUE(not_wav.error().is_wav());
  EXPECT_EQ(not_wav.error().code, "not_riff");
}

// A window is 10 ms rounded to whole frames, and at least one: 22050 Hz gives 220.5 and so 221,
// while 49 Hz gives 0.49 and is raised to 1. A file shorter than one window still reports the full
// length.
TEST(WaveformBuckets, WindowLength) {
  EXPECT_EQ(audible_window_frames(44100), 441u);
  EXPECT_EQ(audible_window_frames(22050), 221u);
  EXPECT_EQ(audible_window_frames(8000), 80u);
  EXPECT_EQ(audible_window_frames(49), 1u);
  EXPECT_EQ(analyse(f32_wav(22050, 1, std::vector<double>(10, 0))).audible.window_frames, 221u);
}

TEST(WaveformBuckets, ClippingPeakAndEnvelopeClamp) {
  // Samples at exactly 1.0 or -1.0 do not count as clipped; 1.5 does. The envelope is clamped to
  // that range, while peak and RMS use the unclamped value.
  const AudioAnalysis a = analyse(f32_wav(8000, 2, {1.5, 1.0, -1.0, -0.25}), 1);
  EXPECT_EQ(a.clipped_samples, 1u);
  EXPECT_EQ(a.peak_amplitude, 1.5);
  EXPECT_EQ(a.peaks.max[0], 1.0);
  EXPECT_EQ(a.peaks.min[0], -1.0);
  // RMS over all four samples: sqrt((2.25 + 1 + 1 + 0.0625) / 4).
  EXPECT_NEAR(a.rms_amplitude, std::sqrt(4.3125 / 4), 1e-15);
}

TEST(WaveformBuckets, NonFiniteSampleNamesFrameAndChannel) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::vector<double> s(20, 0.1);
    // Interleaved stereo: index 15 is frame 7, channel 1, both counted from zero.
    s[7 * 2 + 1] = bad;
    auto r = waveform_buckets(f32_wav(8000, 2, s), 4096);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "non_finite_sample");
    EXPECT_EQ(r.error().message, "non-finite sample at frame 7, channel 1");
  }
}

TEST(WaveformBuckets, DigitalSilenceIsSilent) {
  const AudioAnalysis a =
      analyse(testing::encode_wav({Format::Pcm16, 44100, 2}, std::vector<double>(44100 * 2, 0)));
  EXPECT_EQ(a.audible.classification, AudibleClassification::Silent);
  // In a silent file the whole second counts as leading and as trailing silence, so the two must
  // not be added together.
  EXPECT_EQ(a.audible.leading_silence_sec, 1.0);
  EXPECT_EQ(a.audible.trailing_silence_sec, 1.0);
  EXPECT_FALSE(a.audible.start_frame.has_value());
  EXPECT_FALSE(a.audible.audible_duration_sec.has_value());
  EXPECT_EQ(a.rms_amplitude, 0.0);
  EXPECT_EQ(a.peak_amplitude, 0.0);
  // -0.0 compares equal to 0.0, so the sign bit has to be checked separately.
  for (double v : a.peaks.min) EXPECT_FALSE(std::signbit(v));
}

// A 44.1 kHz mono file of `windows` 10 ms windows; the listed windows hold a
// constant -40 dBFS, the rest silence.
std::vector<std::uint8_t> windows_file(std::size_t windows, std::vector<std::size_t> loud,
                                       std::size_t extra_frames = 0) {
  std::vector<double> s(windows * 441 + extra_frames, 0.0);
  for (std::size_t w : loud) {
    // An index equal to windows selects the extra frames; the min keeps that partial window inside
    // the vector.
    for (std::size_t f = w * 441; f < std::min(s.size(), (w + 1) * 441); ++f) s[f] = 0.01;
  }
  return f32_wav(44100, 1, s);
}

TEST(AudibleBounds, FiveLoudWindowsOpenAtTheFirstOfThem) {
  const AudioAnalysis a = analyse(windows_file(100, {20, 21, 22, 23, 24}));
  const AudibleBounds& b = a.audible;
  EXPECT_EQ(b.classification, AudibleClassification::Audible);
  EXPECT_EQ(b.detected_start_frame, 20u * 441);
  // The 15th quiet window (39) closes at the start of the first quiet one.
  EXPECT_EQ(b.detected_end_frame_exclusive, 25u * 441);
  // The start is moved 2205 frames (50 ms) earlier and the end 22050 frames (500 ms) later. Here
  // 8820 becomes 6615 and 11025 becomes 33075, leaving 0.15 s before, 0.25 s after and 0.6 s
  // between.
  EXPECT_EQ(b.start_frame, 20u * 441 - 2205);
  EXPECT_EQ(b.end_frame_exclusive, 25u * 441 + 22050);
  EXPECT_EQ(b.leading_silence_sec, (20.0 * 441 - 2205) / 44100);
  EXPECT_EQ(b.trailing_silence_sec, (44100.0 - 25 * 441 - 22050) / 44100);
  EXPECT_EQ(b.audible_duration_sec, (25.0 * 441 + 22050 - (20 * 441 - 2205)) / 44100);
}

TEST(AudibleBounds, FourLoudWindowsAreIndeterminate) {
  const AudioAnalysis a = analyse(windows_file(100, {20, 21, 22, 23}));
  const AudibleBounds& b = a.audible;
  // Four loud windows are one short of opening a region, yet the file is not silent. The detected
  // frames stay empty and the bounds fall back to the whole file, so nothing is trimmed.
  EXPECT_EQ(b.classification, AudibleClassification::Indeterminate);
  EXPECT_FALSE(b.detected_start_frame.has_value());
  EXPECT_EQ(b.start_frame, 0u);
  EXPECT_EQ(b.end_frame_exclusive, 44100u);
  EXPECT_EQ(b.leading_silence_sec, 0.0);
  EXPECT_EQ(b.audible_duration_sec, 1.0);
}

TEST(AudibleBounds, SoundFromTheStartToTenWindowsBeforeTheEnd) {
  std::vector<std::size_t> loud;
  for (std::size_t w = 0; w < 90; ++w) loud.push_back(w);
  const AudibleBounds b = analyse(windows_file(100, loud)).audible;
  EXPECT_EQ(b.classification, AudibleClassification::Audible);
  EXPECT_EQ(b.detected_start_frame, 0u);
  // The padding before the start stops at frame 0 and the padding after the end stops at the
  // file's length.
  EXPECT_EQ(b.start_frame, 0u);
  EXPECT_EQ(b.leading_silence_sec, 0.0);
  // Fewer than 15 quiet windows at the end: still open.
  EXPECT_EQ(b.detected_end_frame_exclusive, 44100u);
  EXPECT_EQ(b.end_frame_exclusive, 44100u);
}

TEST(AudibleBounds, TheFinalPartialWindowCounts) {
  // Only the last 100 frames (a partial window) are loud.
  std::vector<double> s(4 * 441 + 100, 0.0);
  // One loud window cannot open a region, but it rules out Silent. If the 100 leftover frames were
  // dropped, the file would look silent.
  for (std::size_t f = 4 * 441; f < s.size(); ++f) s[f] = 0.01;
  EXPECT_EQ(analyse(f32_wav(44100, 1, s)).audible.classification,
            AudibleClassification::Indeterminate);
}

TEST(AudibleBounds, BurstsMergeFromFirstOpeningToLastClosing) {
  WavFacts facts;
  facts.frames = 200 * 100;
  facts.sample_rate_hz = 10000;
  facts.duration_sec = 2.0;
  std::vector<double> levels(200, 0.0);
  for (std::size_t k = 10; k < 15; ++k) levels[k] = 0.01;
  for (std::size_t k = 60; k < 70; ++k) levels[k] = 0.01;
  // The first burst opens at window 10 and closes after 15 quiet windows; the second opens at 60.
  // Window 75 restarts the quiet count after five quiet windows, so the close falls at window 76,
  // frame 7600.
  levels[75] = 0.003;  // above the close threshold: keeps the region open
  const AudibleBounds b = detect_audible_bounds(levels, facts, 100);
  EXPECT_EQ(b.detected_start_frame, 1000u);
  EXPECT_EQ(b.detected_end_frame_exclusive, 7600u);
  EXPECT_EQ(b.window_frames, 100u);
}

TEST(DecodeSample, EveryEncoding) {
  struct Case {
    Format format;
    std::vector<std::uint8_t> bytes;
    double value;
  };
  // Bytes are little-endian. Integers are divided by 2^(bits - 1), so the lowest code gives
  // exactly -1 and the highest stays just below 1; 8-bit codes have 128 subtracted first, so 0xFF
  // gives 127 / 128. Floats are passed through unscaled.
  const Case cases[] = {
      {Format::Pcm8, {0x00}, -1.0},
      {Format::Pcm8, {0xFF}, 127.0 / 128},
      {Format::Pcm8, {0x80}, 0.0},
      {Format::Pcm16, {0x00, 0x80}, -1.0},
      {Format::Pcm16, {0xFF, 0x7F}, 32767.0 / 32768},
      {Format::Pcm24, {0x00, 0x00, 0x80}, -1.0},
      {Format::Pcm24, {0xFF, 0xFF, 0x7F}, 8388607.0 / 8388608},
      {Format::Pcm24, {0xFF, 0xFF, 0xFF}, -1.0 / 8388608},
      {Format::Pcm32, {0x00, 0x00, 0x00, 0x80}, -1.0},
      {Format::Pcm32, {0x01, 0x00, 0x00, 0x00}, 1.0 / 2147483648.0},
      {Format::F32, {0x00, 0x00, 0xC0, 0x3F}, 1.5},
      {Format::F64, {0, 0, 0, 0, 0, 0, 0xF8, 0xBF}, -1.5},
  };
  for (const Case& c : cases) {
    auto wav = testing::encode_wav({c.format, 8000, 1}, std::vector<double>(4, 0.0));
    // The encoded zeros supply a valid header; the case's bytes then replace the first sample,
    // which starts at byte 44.
    std::copy(c.bytes.begin(), c.bytes.end(), wav.begin() + 44);
    const WavFacts facts = *parse_wav_facts(wav);
    auto v = decode_sample(wav, 44, facts);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value) << testing::format_name(c.format);
  }
  auto wav = testing::encode_wav({Format::Pcm16, 8000, 1}, std::vector<double>(4, 0.0));
  WavFacts facts = *parse_wav_facts(wav);
  // One byte remains at this offset, but a 16-bit sample needs two.
  EXPECT_FALSE(decode_sample(wav, wav.size() - 1, facts).has_value());
  facts.bits_per_sample = 12;
  auto odd = decode_sample(wav, 44, facts);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().code, "unsupported_depth");
  EXPECT_EQ(odd.error().message, "cannot decode 12-bit samples");
}

TEST(FileAnalysis, UnreadableAndHostileFiles) {
  testing::ScratchDir dir;
  auto missing = waveform_buckets_file((dir / "missing.wav").string(), 4096);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "read_failed");
  EXPECT_EQ(measure_level_file(dir.path().string()).error().code, "read_failed");

  // A header that declares far more than the file holds.
  auto wav = testing::encode_wav({Format::Pcm16, 8000, 1}, std::vector<double>(8, 0.1));
  // Bytes 40 to 43 hold the data chunk's size, little-endian: it now claims 0x7FFFFFF0 bytes where
  // 16 follow.
  wav[40] = 0xF0, wav[41] = 0xFF, wav[42] = 0xFF, wav[43] = 0x7F;
  testing::write_file(dir / "huge-chunk.wav", wav);
  auto huge = measure_level_file((dir / "huge-chunk.wav").string());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code, "truncated_chunk");

  // A sparse 600 MB file with a consistent header: refused by size, unread.
  const std::uint64_t data_bytes = 600u * 1000 * 1000;
  std::vector<std::uint8_t> header;
  testing::put_id(header, "RIFF");
  testing::put32(header, static_cast<std::uint32_t>(36 + data_bytes));
  testing::put_id(header, "WAVE");
  testing::put_chunk(header, "fmt ", testing::fmt_payload({Format::Pcm16, 48000, 2}));
  testing::put_id(header, "data");
  testing::put32(header, static_cast<std::uint32_t>(data_bytes));
  const auto big = dir / "big.wav";
  testing::write_file(big, header);
  // The hole brings the file to the 600000044 bytes its header implies, so the chunk sizes agree
  // and the size limit is what refuses it.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(header.size() + data_bytes)), 0);
  auto refused = waveform_buckets_file(big.string(), 4096);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "analysis_too_large");
  EXPECT_EQ(measure_level_file(big.string()).error().code, "analysis_too_large");
}

}  // namespace
}  // namespace vorel::media
