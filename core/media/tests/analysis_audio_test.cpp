/*
 * Checks how WAV bytes become mono float samples at 44.1 kHz. The decoding tests encode known
 * doubles in memory, decode them and compare lengths, samples or error texts with values worked
 * out from the input. The loader that takes a path must give the same samples as the in-memory
 * route, and the last test points three path-based readers at things that are not regular files.
 */
#include "vorel/media/analysis_audio.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media_support.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/level/level.hpp"
#include "vorel/test_support/fifo.hpp"

namespace vorel::media {
namespace {

using testing::Format;

// A helper that returns a value cannot use ASSERT, so a failed decode is recorded and an empty
// AnalysisAudio comes back; a loop over its samples then runs zero times.
AnalysisAudio decoded(const std::vector<std::uint8_t>& wav) {
  auto a = decode_wav_for_analysis(wav);
  EXPECT_TRUE(a.has_value()) << a.error().message;
  return a.value_or(AnalysisAudio{});
}

TEST(AnalysisAudio, ResamplesToFortyFourPointOneKilohertz) {
  const auto at48 =
      decoded(testing::encode_wav({Format::Pcm16, 48000, 1}, std::vector<double>(48000, 0.25)));
  EXPECT_EQ(at48.sample_rate_hz, 44100u);
  EXPECT_EQ(at48.samples.size(), 44100u);

  // Doubling the rate puts output k at source position k / 2: even k hits a sample, odd k lies
  // midway between two. Output 5 is thus the mean of ramp[2] and ramp[3].
  std::vector<double> ramp(22050);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i % 64) / 128.0;
  const auto at22 = decoded(testing::encode_wav({Format::F32, 22050, 1}, ramp));
  ASSERT_EQ(at22.samples.size(), 44100u);
  for (std::size_t k = 0; k + 1 < 44100; ++k) {
    const double expected = k % 2 == 0 ? ramp[k / 2] : (ramp[k / 2] + ramp[k / 2 + 1]) / 2;
    ASSERT_EQ(at22.samples[k], static_cast<float>(expected)) << k;
  }
  // Output 44099 falls at position 22049.5, past the last source sample, so the last value is
  // held. The loop above stops one short because ramp[k / 2 + 1] would read beyond the vector
  // here.
  EXPECT_EQ(at22.samples.back(), static_cast<float>(ramp.back()));
}

TEST(AnalysisAudio, MixesChannelsToTheirMean) {
  std::vector<double> opposite;
  for (int i = 0; i < 441; ++i) {
    opposite.push_back(0.5);
    opposite.push_back(-0.5);
  }
  for (float v : decoded(testing::encode_wav({Format::Pcm24, 44100, 2}, opposite)).samples) {
    EXPECT_EQ(v, 0.0f);
  }
  // 8-bit PCM is unsigned with its zero at 128, so a silent byte is 128 and must still decode to
  // exactly 0.
  auto silence = testing::encode_wav({Format::Pcm8, 44100, 1}, std::vector<double>(100, 0.0));
  EXPECT_EQ(silence[44], 128);
  for (float v : decoded(silence).samples) EXPECT_EQ(v, 0.0f);
  const std::vector<double> three{0.25, 0.5, -0.15};
  const auto mixed = decoded(testing::encode_wav({Format::F64, 44100, 3}, three));
  ASSERT_EQ(mixed.samples.size(), 1u);
  EXPECT_EQ(mixed.samples[0], static_cast<float>((0.25 + 0.5 + -0.15) / 3));
}

TEST(AnalysisAudio, KeepsTheFirstFourHundredEightySeconds) {
  // At 1 kHz: 480 s kept, so 480 x 44100 samples after resampling; a
  // non-finite sample counts only within the kept part.
  std::vector<double> s(1000 * 480 + 10, 0.1);
  // Frame 480003 lies past the 480000 kept frames, so this NaN must not fail the decode; the
  // infinity set later at frame 479000 must.
  s[1000 * 480 + 3] = NAN;
  auto kept = decode_wav_for_analysis(testing::encode_wav({Format::F32, 1000, 1}, s));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->samples.size(), 44100u * 480);
  s[1000 * 479] = INFINITY;
  auto bad = decode_wav_for_analysis(testing::encode_wav({Format::F32, 1000, 1}, s));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "audio contains non-finite samples");
  EXPECT_FALSE(bad.error().file_system);
}

TEST(AnalysisAudio, Failures) {
  auto not_wav = decode_wav_for_analysis(std::vector<std::uint8_t>(40, 'x'));
  ASSERT_FALSE(not_wav.has_value());
  EXPECT_EQ(not_wav.error().message, "WAV container does not start with RIFF");

  // Twenty values over two channels make 10 frames; claiming 11 asks for 4 bytes beyond the
  // buffer.
  const auto wav = testing::encode_wav({Format::Pcm16, 8000, 2}, std::vector<double>(20, 0.1));
  WavFacts facts = *parse_wav_facts(wav);
  facts.frames += 1;  // facts that promise more than the bytes hold
  auto outside = decode_analysis_audio(wav, facts);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "Offset is outside the bounds of the DataView");

  testing::ScratchDir dir;
  auto missing = load_analysis_audio((dir / "none.wav").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().file_system);

  const auto too_big = dir / "big.wav";
  testing::write_file(too_big, std::vector<std::uint8_t>(16, 'x'));
  // truncate extends the file with a hole, so a file one byte over 512 MiB needs no data written.
  ASSERT_EQ(::truncate(too_big.c_str(), 536870913), 0);
  auto refused = load_analysis_audio(too_big.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "audio exceeds the analysis size limit");
  // Exactly 536870912 bytes is still accepted, so the load gets as far as the parser, which
  // rejects the leading x bytes.
  ASSERT_EQ(::truncate(too_big.c_str(), 536870912), 0);
  EXPECT_EQ(load_analysis_audio(too_big.string()).error().message,
            "WAV container does not start with RIFF");

  const auto ok = dir / "ok.wav";
  testing::write_file(
      ok, testing::encode_wav({Format::Pcm16, 48000, 2}, std::vector<double>(96000, 0.25)));
  auto loaded = load_analysis_audio(ok.string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->samples, decoded(testing::read_file(ok)).samples);
}

// Every reader that opens a WAV file by its path refuses what is not a
// regular file at once: a pipe would hold the thread until a writer came,
// a link to a device would be read as such.
TEST(WavFilesByPath, WhatIsNotAFileIsRefusedWithoutWaiting) {
  testing::ScratchDir dir;
  const std::filesystem::path pipe = dir / "pipe.wav";
  test_support::make_fifo(pipe);
  std::filesystem::create_symlink(pipe, dir / "to-pipe.wav");
  // /dev/zero never reaches an end, so reading through this link until end of file would not
  // return.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.wav");
  std::filesystem::create_directory(dir / "folder.wav");
  const std::string kRefusal = "cannot read WAV file: not a regular file";
  for (const char* name : {"pipe.wav", "to-pipe.wav", "zero.wav", "folder.wav"}) {
    const std::string path = (dir / name).string();
    // The three readers run inside a callable so that a wait on the pipe shows up as an empty
    // result.
    auto texts = test_support::returns_beside_fifos({pipe}, [path] {
      std::vector<std::string> out;
      auto audio = load_analysis_audio(path);
      out.push_back(audio ? "loaded" : audio.error().message);
      auto buckets = waveform_buckets_file(path, 100);
      out.push_back(buckets ? "analysed" : buckets.error().message);
      auto level = measure_level_file(path);
      out.push_back(level ? "measured" : level.error().message);
      return out;
    });
    ASSERT_TRUE(texts) << name << ": a reader waited on the pipe";
    EXPECT_EQ(*texts, std::vector<std::string>(3, kRefusal)) << name;
  }
}

}  // namespace
}  // namespace vorel::media
