/*
 * Checks the level measurement from encoded WAV bytes through to its JSON text. The synchronous
 * tests synthesise a signal, encode it with the shared helpers and compare true peak, loudness and
 * gain with known values or error codes. The last test drives the asynchronous wrapper through
 * block_on, where a failed measurement shows up as an empty object plus a logged warning. Those
 * warnings reach the test through one process-wide subscriber, which has to be drained before its
 * contents are compared.
 */
#include "vorel/media/level/level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "media_support.hpp"
#include "output_level_impl.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/media/level/lufs.hpp"
#include "vorel/media/level/true_peak.hpp"
#include "vorel/media/output_level.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::media {
namespace {

using testing::Format;

// Returns a default OutputLevel after a failed measurement, so the calling test records the error
// message and carries on instead of reading an absent value.
OutputLevel level_of(const std::vector<std::uint8_t>& wav) {
  auto r = measure_level(wav);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.value_or(OutputLevel{});
}

TEST(MeasureLevel, DigitalSilenceHasNoPeakAndNoLoudness) {
  // 96000 interleaved values over two channels make 48000 frames, a full second, so the missing
  // loudness comes from the silence and not from a signal too short for one block.
  const OutputLevel l =
      level_of(testing::encode_wav({Format::Pcm24, 48000, 2}, std::vector<double>(96000, 0.0)));
  EXPECT_FALSE(l.true_peak_dbtp.has_value());
  EXPECT_FALSE(l.loudness_lufs.has_value());
  EXPECT_EQ(l.gain_db, 0.0);
  EXPECT_EQ(json::ordered_json_to_text(output_level_json(l), false, 0),
            R"({"truePeakDbtp":null,"loudnessLufs":null,"gainDb":0})");
}

TEST(MeasureLevel, OneBlockAtExactlyFourHundredMilliseconds) {
  // 19200 frames at 48000 Hz are exactly 0.4 s, the shortest length that still fills one block.
  const auto tone = testing::sine(48000, 1, 19200, 997, 0.5);
  LoudnessMeter meter(1, 48000, 19200);
  meter.push(tone.data(), tone.size());
  EXPECT_TRUE(meter.finish().has_value());
  EXPECT_EQ(meter.block_powers().size(), 1u);
  EXPECT_TRUE(level_of(testing::encode_wav({Format::F32, 48000, 1}, tone)).loudness_lufs);

  // With 19199 frames no block is complete, so loudness is absent, while the peak has no minimum
  // length and is still reported.
  const std::vector<double> shorter(tone.begin(), tone.end() - 1);
  const OutputLevel l = level_of(testing::encode_wav({Format::F32, 48000, 1}, shorter));
  EXPECT_FALSE(l.loudness_lufs.has_value());
  EXPECT_TRUE(l.true_peak_dbtp.has_value());
}

TEST(MeasureLevel, RoundingOfPeakAndGain) {
  struct Case {
    double peak;
    double dbtp;
    double gain;
  };
  // The peak rounds to nearest but the gain rounds down: 1.2 is 1.5836 dB, and -1 - 1.5836 =
  // -2.5836 becomes -2.59. For 0.5 the sum is positive, and the expected gain stays at 0 rather
  // than amplifying.
  for (const Case& c : {Case{1.0, 0.0, -1.0}, Case{1.2, 1.58, -2.59}, Case{0.5, -6.02, 0.0}}) {
    const OutputLevel l = output_level_from(c.peak, std::nullopt);
    EXPECT_EQ(l.true_peak_dbtp, c.dbtp) << c.peak;
    EXPECT_EQ(l.gain_db, c.gain) << c.peak;
  }
  // Values that round to zero from below come out as +0.
  const OutputLevel near_one = output_level_from(0.99999, -0.001);
  EXPECT_EQ(near_one.true_peak_dbtp, 0.0);
  // Zero and minus zero compare equal, so the equality check above cannot see the sign and the
  // sign bit needs its own check.
  EXPECT_FALSE(std::signbit(*near_one.true_peak_dbtp));
  EXPECT_FALSE(std::signbit(*near_one.loudness_lufs));
  // The unrounded peak is about -0.00009 dB, so the gain is -0.99991 before it is rounded down to
  // -1.
  EXPECT_EQ(json::ordered_json_to_text(output_level_json(near_one), false, 0),
            R"({"truePeakDbtp":0,"loudnessLufs":0,"gainDb":-1})");
}

TEST(MeasureLevel, InterSamplePeakOfAQuarterRateSine) {
  // A quarter of the sample rate gives four samples per cycle, and the phase of pi/4 puts them at
  // 45, 135, 225 and 315 degrees. Each sample is then about 0.7071 in magnitude although the wave
  // itself reaches 1.0 between them.
  const auto s = testing::sine(48000, 1, 4800, 12000, 1.0, std::numbers::pi / 4);
  double sample_peak = 0;
  for (double v : s) sample_peak = std::max(sample_peak, std::fabs(v));
  EXPECT_LT(sample_peak, 0.7072);
  EXPECT_GE(true_peak_4x(s, 1), 1.0);
}

TEST(MeasureLevel, SixChannelWeights) {
  const std::size_t frames = 48000;
  const auto tone = testing::sine(48000, 1, frames, 1000, 0.25);
  // Puts the tone into one channel of six and leaves the others at zero, so the result depends on
  // that channel's weight alone.
  auto in_channel = [&](std::size_t channel) {
    std::vector<double> s(frames * 6, 0.0);
    for (std::size_t f = 0; f < frames; ++f) s[f * 6 + channel] = tone[f];
    return lufs_integrated(s, 6, 48000);
  };
  // Channel 3 carries no weight in a six-channel layout, so a tone there counts as silence and no
  // loudness comes back.
  EXPECT_FALSE(in_channel(3).has_value());
  ASSERT_TRUE(in_channel(0).has_value());
  ASSERT_TRUE(in_channel(4).has_value());
  // The same tone weighted by 1.41 instead of 1 must read 10*log10(1.41), about 1.49 dB, louder.
  EXPECT_NEAR(*in_channel(4) - *in_channel(0), 10 * std::log10(1.41), 1e-9);
}

TEST(MeasureLevel, FailuresCarryTheirCodes) {
  auto not_wav = measure_level(std::vector<std::uint8_t>(64, 'x'));
  ASSERT_FALSE(not_wav.has_value());
  EXPECT_EQ(not_wav.error().code, "not_riff");
  EXPECT_EQ(not_wav.error().message, "WAV container does not start with RIFF");
  std::vector<double> s(200, 0.1);
  // Index 51 in two-channel data is frame 25, channel 1, as 51 = 25 * 2 + 1. A floating-point
  // format is needed here to carry the NaN into the file.
  s[51] = std::nan("");
  auto nan = measure_level(testing::encode_wav({Format::F64, 8000, 2}, s));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message, "non-finite sample at frame 25, channel 1");
}

TEST(GatedMeanPower, KeepsBlocksStrictlyAboveTheThreshold) {
  EXPECT_FALSE(gated_mean_power({}, -70).has_value());
  // At -70 the zero block is dropped, and so is 1e-8, which lies at -80.691. The rest average to
  // (1.0 + 0.5) / 2 = 0.75.
  const std::vector<double> powers{0.0, 1e-8, 1.0, 0.5};
  EXPECT_EQ(gated_mean_power(powers, -70), 0.75);
  // 10*log10(1) - 0.691 = -0.691 is not strictly above itself.
  EXPECT_EQ(gated_mean_power(powers, -0.691), std::nullopt);
}

// Captures the warnings of the output-level measurement.
class Capture : public storage::LogSubscriber {
 public:
  // Accepts events of all levels and targets; on_event does the filtering by target.
  bool enabled(storage::EventLevel, std::string_view) const override { return true; }
  void on_event(const storage::LogEvent& e) override {
    if (e.target != detail::kOutputLevelLogTarget) return;
    std::lock_guard lock(mu);
    // Builds "message;name=value" from the string fields, skipping fields of other types. Fields
    // are joined without a separator, so the expected texts below rely on there being one string
    // field.
    std::string line = std::string(e.message.value_or("")) + ";";
    for (const auto& f : e.fields) {
      if (const auto* s = std::get_if<std::string_view>(&f.value.storage())) {
        line += std::string(f.name) + "=" + std::string(*s);
      }
    }
    lines.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Hands over the lines and leaves the list empty, so each call returns what was logged since
    // the previous one.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::shared_ptr<Capture> capture() {
  // The function-local static creates and installs the subscriber once, on the first call; later
  // callers share the same object.
  static std::shared_ptr<Capture> c = [] {
    auto made = std::make_shared<Capture>();
    (void)storage::install_log_subscriber(made);
    return made;
  }();
  return c;
}

TEST(MeasureOutputLevel, ObjectOrWarningAndEmptyObject) {
  auto log = capture();
  // Drops lines left over from earlier measurements in this process, which would otherwise break
  // the comparisons below.
  log->take();
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  // 24000 frames last 0.5 s, enough for a loudness block.
  const auto wav =
      testing::encode_wav({Format::Pcm16, 48000, 1}, testing::sine(48000, 1, 24000, 1000, 0.5));
  auto ok = runtime::block_on(rt, measure_output_level(rt, wav));
  ASSERT_TRUE(ok.has_value());
  const std::string text = json::ordered_json_to_text(*ok, false, 0);
  // rfind from position 0 is a starts-with test. The loudness digits are left open, as only the
  // peak of a half-scale sine, -6.02 dB, is fixed here.
  EXPECT_EQ(text.rfind(R"({"truePeakDbtp":-6.02,"loudnessLufs":)", 0), 0u) << text;
  EXPECT_TRUE(log->take().empty());

  // Five bytes cannot hold a header, yet the outer result still has a value: the failure is
  // reported through the log.
  auto bad = runtime::block_on(rt, measure_output_level(rt, std::vector<std::uint8_t>(5, 0)));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(json::ordered_json_to_text(*bad, false, 0), "{}");
  EXPECT_EQ(log->take(),
            std::vector<std::string>{"output level not measured;code=header_too_short"});

  // Swaps in a measurement that throws, to check that the exception ends as a warning with its own
  // code instead of escaping through block_on.
  auto thrown = runtime::block_on(
      rt,
      detail::measure_output_level_with(
          rt, wav,
          [](std::span<const std::uint8_t>) -> std::expected<OutputLevel, WaveformAnalysisError> {
            throw std::runtime_error("boom");
          }));
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(json::ordered_json_to_text(*thrown, false, 0), "{}");
  EXPECT_EQ(log->take(),
            std::vector<std::string>{"output level not measured;code=measure_panicked"});
}

}  // namespace
}  // namespace vorel::media
