/*
 * Builds small WAV files in code and checks what the stem measuring functions report for them:
 * levels, silence, key or tempo, and errors. The signals are constant values, a square wave and
 * regular clicks, so the expected levels and tempo can be worked out by hand. Single files are
 * measured from memory, batches from files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vorel/host/stem_measure.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace {

namespace host = vorel::host;

// A mono 16-bit PCM WAV file of the given sample values.
std::vector<std::uint8_t> wav16(const std::vector<std::int16_t>& samples,
                                std::uint32_t rate = 44100) {
  std::vector<std::uint8_t> b;
  // WAV numbers are stored lowest byte first. Shifting writes them that way whatever the byte
  // order of the machine.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  for (char c : std::string("RIFF")) b.push_back(static_cast<std::uint8_t>(c));
  // The RIFF size leaves out its own field and the tag before it: 36 bytes of remaining header
  // plus the samples, in a file of 44 + data bytes.
  u32(36 + data);
  for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<std::uint8_t>(c));
  // The format fields must follow in this order: chunk length, PCM tag, channel count, sample
  // rate, bytes per second, bytes per frame and bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  for (char c : std::string("data")) b.push_back(static_cast<std::uint8_t>(c));
  u32(data);
  for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
  return b;
}

// Silence with a 1 kHz burst of 441 samples, which is 10 ms at 44100 Hz, at the start of each
// period. The inner bound cuts off a burst that would run past the end. The period must not be 0,
// or the loop would not advance.
std::vector<std::int16_t> clicks(std::size_t n, std::size_t period) {
  std::vector<std::int16_t> x(n, 0);
  for (std::size_t s = 0; s < n; s += period) {
    for (std::size_t i = 0; i < 441 && s + i < n; ++i) {
      x[s + i] =
          static_cast<std::int16_t>(20000 * std::sin(2 * 3.141592653589793 * 1000 * i / 44100.0));
    }
  }
  return x;
}

TEST(StemLevels, RoundingAndFloor) {
  // Levels are 20 * log10(value) rounded to one decimal: 0.5 gives -6.02, so -6.0. The floor is
  // -120 and also catches NaN, while 0.0000011 gives about -119.17 and stays just above it.
  EXPECT_EQ(host::stem_level_db(0.5), -6.0);
  EXPECT_EQ(host::stem_level_db(1.0), 0.0);
  EXPECT_EQ(host::stem_level_db(0.000001), -120.0);
  EXPECT_EQ(host::stem_level_db(0.0000011), -119.2);
  EXPECT_EQ(host::stem_level_db(NAN), -120.0);
  EXPECT_EQ(host::round_stem_peak(0.12345), 0.123);
  // 0.0625 is exact in binary and lies halfway between two steps. Ties round upward, so the
  // positive value gives 0.063 and the negative one -0.062.
  EXPECT_EQ(host::round_stem_peak(0.0625), 0.063);
  EXPECT_EQ(host::round_stem_peak(-0.0625), -0.062);
}

TEST(StemMeasure, SilenceThresholdAndFacts) {
  // DC of 58/32768 is -55.0 dB RMS (measured); 57/32768 is -55.2 dB (silent,
  // never decoded).
  auto at_threshold = host::measure_stem_file(host::StemMeasureKind::Key,
                                              wav16(std::vector<std::int16_t>(44100, 58)));
  ASSERT_TRUE(at_threshold.has_value()) << at_threshold.error();
  EXPECT_EQ(at_threshold->rms_db, -55.0);
  EXPECT_FALSE(at_threshold->silent);
  EXPECT_TRUE(std::holds_alternative<host::StemMeasuredKey>(at_threshold->measured));
  auto below = host::measure_stem_file(host::StemMeasureKind::Key,
                                       wav16(std::vector<std::int16_t>(44100, 57)));
  ASSERT_TRUE(below.has_value()) << below.error();
  EXPECT_EQ(below->rms_db, -55.2);
  EXPECT_TRUE(below->silent);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(below->measured));

  // Two seconds of clicks are too short for tempo analysis in the batch test, yet this file gives
  // no error because a silent stem is not analysed.
  auto silence = host::measure_stem_file(host::StemMeasureKind::Tempo,
                                         wav16(std::vector<std::int16_t>(44100 * 2, 0)));
  ASSERT_TRUE(silence.has_value());
  EXPECT_EQ(silence->rms_db, -120.0);
  EXPECT_EQ(silence->peak_db, -120.0);
  EXPECT_TRUE(silence->silent);
  EXPECT_EQ(silence->sample_rate_hz, 44100u);
  EXPECT_EQ(silence->channels, 1u);
  EXPECT_EQ(silence->frames, 88200u);
  EXPECT_EQ(silence->duration_sec, 2.0);
  EXPECT_EQ(silence->peaks.max.size(), 480u);

  std::vector<std::int16_t> square(44100);
  // The sign flips every 50 samples. The lowest 16-bit value, -32768, is full scale, so the peak
  // is 0.0 dB.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? -32768 : 32767;
  auto full = host::measure_stem_file(host::StemMeasureKind::Key, wav16(square));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->peak_db, 0.0);
  EXPECT_FALSE(full->silent);
  EXPECT_TRUE(std::holds_alternative<host::StemMeasuredKey>(full->measured));
}

TEST(StemMeasure, BatchMeasuresInOrderAndStopsAtTheFirstFailure) {
  vorel::test_support::TempDir dir("vorel-stems");
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const auto drums = write("drums.wav", wav16(clicks(44100 * 6, 22050)));
  const auto short_one = write("short.wav", wav16(clicks(44100 * 2, 22050)));
  auto ok = host::measure_stem_files(
      {{drums, host::StemMeasureKind::Tempo}, {drums, host::StemMeasureKind::Key}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  ASSERT_TRUE(std::holds_alternative<host::StemMeasuredBpm>((*ok)[0].measured));
  // A click every 22050 samples is one each half second, which is 120 per minute.
  EXPECT_NEAR(std::get<host::StemMeasuredBpm>((*ok)[0].measured).value, 120.0, 1.0);
  EXPECT_EQ((*ok)[1].kind, host::StemMeasureKind::Key);

  auto too_short = host::measure_stem_files(
      {{drums, host::StemMeasureKind::Tempo}, {short_one, host::StemMeasureKind::Tempo}});
  // The first stem could be measured, but the batch returns only the error and no partial list.
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error(), "audio is too short for tempo analysis");
  auto missing =
      host::measure_stem_files({{(dir / "nope.wav").string(), host::StemMeasureKind::Key}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto not_wav =
      host::measure_stem_files({{write("x.wav", {'x', 'y'}), host::StemMeasureKind::Key}});
  ASSERT_FALSE(not_wav.has_value());
  // Only the presence of a message is checked here, not its wording.
  EXPECT_FALSE(not_wav.error().empty());
}

}  // namespace
