// WAV parsing, loudness, true peak and the waveform figures against the
// tools that define them in practice: sox/soxi, ffmpeg/ffprobe, libebur128.

#include <ebur128.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media_support.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/level/level.hpp"
#include "vorel/media/level/lufs.hpp"
#include "vorel/media/level/true_peak.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::media {
namespace {

using testing::run_command;
using testing::ScratchDir;
using testing::shell_quote;

// The tests here create WAV files in a scratch directory, with sox, ffmpeg or the test encoder,
// and compare what the parser, the meters and the waveform analysis report with an independent
// reading of the same file. Commands go through one helper that folds stderr into the returned
// text and records a non-zero exit as a non-fatal failure, with the command and its output. The
// measuring helpers also carry on after a failure and return NAN or empty facts, so that the
// comparison that follows can fail as well instead of reading a missing value.
std::string sh(const std::string& command) {
  int status = 0;
  std::string out = run_command(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

WavFacts facts_of(const std::filesystem::path& path) {
  const auto bytes = testing::read_file(path);
  auto facts = parse_wav_facts(bytes);
  EXPECT_TRUE(facts.has_value()) << path << ": " << (facts ? "" : facts.error().message);
  if (facts) {
    EXPECT_EQ(facts->container_bytes, bytes.size());
  }
  return facts.value_or(WavFacts{});
}

TEST(SoxFiles, FactsEqualSoxi) {
  ScratchDir dir;
  struct Case {
    const char* encoding;  // sox options
    std::uint32_t bits;
    const char* soxi_encoding;
    WavCodec codec;
  };
  const Case cases[] = {
      {"-b 8 -e unsigned-integer", 8, "Unsigned Integer PCM", WavCodec::Pcm},
      {"-b 16 -e signed-integer", 16, "Signed Integer PCM", WavCodec::Pcm},
      {"-b 24 -e signed-integer", 24, "Signed Integer PCM", WavCodec::Pcm},
      {"-b 32 -e signed-integer", 32, "Signed Integer PCM", WavCodec::Pcm},
      {"-b 32 -e floating-point", 32, "Floating Point PCM", WavCodec::IeeeFloat},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (auto [rate, channels] : {std::pair{22050, 1}, {44100, 2}, {96000, 3}}) {
      const auto path = dir / ("sox" + std::to_string(n++) + ".wav");
      const std::string p = shell_quote(path.string());
      // At 22050 Hz, 0.37 s is 8158.5 samples, not a whole number, so the expected frame count is
      // asked of soxi below and not computed here.
      sh("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
         c.encoding + " " + p + " synth 0.37 sine 440 gain -3");
      SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(rate));
      const WavFacts f = facts_of(path);
      EXPECT_EQ(std::to_string(f.sample_rate_hz), trimmed(sh("soxi -r " + p)));
      EXPECT_EQ(std::to_string(f.channels), trimmed(sh("soxi -c " + p)));
      EXPECT_EQ(std::to_string(f.frames), trimmed(sh("soxi -s " + p)));
      EXPECT_EQ(f.bits_per_sample, c.bits);
      EXPECT_EQ(trimmed(sh("soxi -e " + p)), c.soxi_encoding);
      EXPECT_EQ(f.codec, c.codec);
      // soxi prints seconds with six decimals, so 5e-7, half a unit in the last place, is the most
      // its rounding can add. stod stops at the newline, so no trimming is needed.
      EXPECT_NEAR(f.duration_sec, std::stod(sh("soxi -D " + p)), 5e-7);
      EXPECT_TRUE(measure_level(testing::read_file(path)).has_value());
    }
  }
}

TEST(FfmpegFiles, FactsEqualFfprobe) {
  ScratchDir dir;
  // Each encoding once at two channels or fewer and once above (extensible).
  const std::pair<const char*, int> cases[] = {{"pcm_s16le", 2}, {"pcm_s16le", 3}, {"pcm_s24le", 1},
                                               {"pcm_s24le", 6}, {"pcm_f32le", 2}, {"pcm_f32le", 4},
                                               {"pcm_f64le", 1}, {"pcm_f64le", 3}};
  // One ffmpeg run writes every file; the probes run side by side.
  std::string make =
      "ffmpeg -v error -bitexact -f lavfi -i "
      "sine=frequency=440:sample_rate=48000:duration=0.41";
  std::string probe = "";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string p = shell_quote((dir / ("ff" + std::to_string(i) + ".wav")).string());
    make += " -ac " + std::to_string(cases[i].second) + " -c:a " + cases[i].first +
            " -bitexact -y " + p;
    // Each probe writes to its own .probe file and runs in the background. The final wait holds
    // the shell until all have ended, so the files are complete before they are read below. A
    // probe that fails leaves keys missing, and the comparisons then fail.
    probe +=
        "ffprobe -v error -show_entries stream=sample_rate,channels,bits_per_sample,"
        "codec_name,duration_ts -of default=nw=1 " +
        p + " > " + p + ".probe & ";
  }
  sh(make);
  sh(probe + "wait");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [codec, channels] = cases[i];
    SCOPED_TRACE(std::string(codec) + " x" + std::to_string(channels));
    const auto path = dir / ("ff" + std::to_string(i) + ".wav");
    const WavFacts f = facts_of(path);
    std::map<std::string, std::string> probed;
    const auto text = testing::read_file(path.string() + ".probe");
    std::istringstream lines(std::string(text.begin(), text.end()));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) probed[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(probed["codec_name"], codec);
    EXPECT_EQ(probed["sample_rate"], std::to_string(f.sample_rate_hz));
    EXPECT_EQ(probed["channels"], std::to_string(f.channels));
    EXPECT_EQ(f.channels, static_cast<std::uint32_t>(channels));
    EXPECT_EQ(probed["bits_per_sample"], std::to_string(f.bits_per_sample));
    // For these files one tick of duration_ts is one sample period, so it counts frames: 0.41 s at
    // 48000 Hz is 19680.
    EXPECT_EQ(probed["duration_ts"], std::to_string(f.frames));
    EXPECT_EQ(f.codec,
              std::string(codec).starts_with("pcm_f") ? WavCodec::IeeeFloat : WavCodec::Pcm);
    if (channels > 2) {
      // 65534 (0xFFFE) is the tag of the extensible header, which names the real encoding
      // elsewhere. The codec check above therefore also shows that the parser looked past the tag.
      EXPECT_EQ(f.format_tag, 65534u);
      EXPECT_TRUE(f.channel_mask.has_value());
      EXPECT_EQ(f.valid_bits_per_sample, f.bits_per_sample);
    }
    EXPECT_TRUE(measure_level(testing::read_file(path)).has_value());
  }
}

TEST(FfmpegFiles, StreamedOutputIsRefusedAsUnfinished) {
  ScratchDir dir;
  const auto path = dir / "piped.wav";
  // A pipe cannot be rewound, so ffmpeg has no way to go back and fill in the header's lengths
  // once the audio has ended.
  sh("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.3 -f wav pipe:1 "
     "> " +
     shell_quote(path.string()));
  auto facts = parse_wav_facts(testing::read_file(path));
  ASSERT_FALSE(facts.has_value());
  EXPECT_EQ(facts.error().code, "streaming_size");
  EXPECT_EQ(facts.error().message, "RIFF length was never finalized");
  auto level = measure_level_file(path.string());
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().code, "streaming_size");
}

// Concatenated 1 kHz stereo sine segments at 48 kHz, 24-bit (EBU Tech 3341).
double ebu_case(const ScratchDir& dir, const std::vector<std::pair<double, double>>& segments) {
  std::string parts;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto seg = dir / ("seg" + std::to_string(i) + ".wav");
    std::ostringstream cmd;
    // A sine peaking at -23 dBFS has a mean square of about -26 dB per channel. Two equal channels
    // add 3 dB, and K-weighting at 1 kHz cancels the constant in the loudness formula, so the gain
    // in dB is also the expected loudness in LUFS.
    cmd << "sox -n -r 48000 -b 24 -c 2 " << shell_quote(seg.string()) << " synth "
        << segments[i].first << " sine 1000 gain " << segments[i].second;
    sh(cmd.str());
    parts += " " + shell_quote(seg.string());
  }
  const auto out = dir / "ebu.wav";
  if (segments.size() == 1) {
    std::filesystem::rename(dir / "seg0.wav", out);
  } else {
    sh("sox" + parts + " " + shell_quote(out.string()));
  }
  auto level = measure_level_file(out.string());
  EXPECT_TRUE(level.has_value()) << level.error().message;
  EXPECT_TRUE(level && level->loudness_lufs.has_value());
  return level && level->loudness_lufs ? *level->loudness_lufs : NAN;
}

TEST(EbuTech3341, IntegratedLoudnessCases) {
  ScratchDir dir;
  EXPECT_NEAR(ebu_case(dir, {{20, -23}}), -23.0, 0.1);
  EXPECT_NEAR(ebu_case(dir, {{20, -33}}), -33.0, 0.1);
  // Before relative gating the mean is about -24.2 LUFS, so the gate, 10 LU lower, sits near -34.2
  // and drops the -36 parts, leaving -23.
  EXPECT_NEAR(ebu_case(dir, {{10, -36}, {60, -23}, {10, -36}}), -23.0, 0.1);
  // The -72 parts lie under the absolute gate of -70 LUFS, so they take no part in the mean that
  // places the relative gate.
  EXPECT_NEAR(ebu_case(dir, {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}), -23.0, 0.1);
  // Nothing is gated here, so the energies simply average: relative to -23, (40 * 0.501 + 20.1 *
  // 1.995) / 60.1 is about 1.001, practically 0 dB.
  EXPECT_NEAR(ebu_case(dir, {{20, -26}, {20.1, -20}, {20, -26}}), -23.0, 0.1);
}

double true_peak_of(const ScratchDir& dir, const std::string& expr, const char* codec) {
  const auto path = dir / "tp.wav";
  sh("ffmpeg -v error -bitexact -f lavfi -i " + shell_quote("aevalsrc=" + expr + ":s=48000:d=1") +
     " -c:a " + codec + " -bitexact -y " + shell_quote(path.string()));
  auto level = measure_level_file(path.string());
  EXPECT_TRUE(level.has_value());
  return level && level->true_peak_dbtp ? *level->true_peak_dbtp : NAN;
}

TEST(TruePeak, SinesFromFfmpeg) {
  ScratchDir dir;
  for (const char* phase : {"0", "PI/4"}) {
    const double d =
        true_peak_of(dir, std::string("0.5*sin(2*PI*12000*t+") + phase + ")", "pcm_s24le");
    // At 12 kHz there are four samples per cycle. With phase 0 they hit the peak of 0.5, which is
    // -6.02 dB; with PI/4 they reach only 0.354, or -9.03 dB, so that case passes only if the
    // meter finds the peak between samples. The range is -6.0 with +0.2 and -0.4.
    EXPECT_GE(d, -6.4) << phase;
    EXPECT_LE(d, -5.8) << phase;
  }
  // A quarter-rate sine at 45 degrees: every sample is +-1.0, the wave peaks at sqrt(2).
  const double d = true_peak_of(dir, "sqrt(2)*sin(2*PI*12000*t+PI/4)", "pcm_f32le");
  // 20 * log10(sqrt(2)) is 3.01 dB. The float format stores samples of 1.0 exactly, which signed
  // integer PCM cannot do at its positive end.
  EXPECT_GE(d, 2.6);
  EXPECT_LE(d, 3.2);
}

struct Reference {
  double lufs;
  double true_peak_db;
};

Reference libebur128_of(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return {NAN, NAN};
  ebur128_state* st =
      ebur128_init(info.channels, info.samplerate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  // sf_readf_double counts frames, not samples, so the buffer holds 4096 frames of all channels:
  // 24576 doubles for six channels.
  std::vector<double> buf(4096 * info.channels);
  sf_count_t got;
  while ((got = sf_readf_double(file, buf.data(), 4096)) > 0) {
    ebur128_add_frames_double(st, buf.data(), static_cast<std::size_t>(got));
  }
  sf_close(file);
  Reference r{};
  ebur128_loudness_global(st, &r.lufs);
  double peak = 0;
  for (int c = 0; c < info.channels; ++c) {
    double p = 0;
    ebur128_true_peak(st, c, &p);
    peak = std::max(peak, p);
  }
  // libebur128 gives the true peak per channel as a linear amplitude, so the highest channel is
  // picked first and converted to dB once.
  r.true_peak_db = 20 * std::log10(peak);
  ebur128_destroy(&st);
  return r;
}

TEST(Libebur128, LoudnessAndTruePeakOfMusicLikeSignals) {
  ScratchDir dir;
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
    testing::Format format;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {44100, 2, testing::Format::Pcm24, 1}, {48000, 2, testing::Format::F32, 2},
      {44100, 1, testing::Format::Pcm16, 3}, {48000, 6, testing::Format::Pcm24, 4},
      {48000, 2, testing::Format::Pcm16, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + " seed " +
                 std::to_string(c.seed));
    const std::size_t frames = c.rate * 6;
    // The same encoded bytes are written out for libebur128 and decoded for our own meters, so
    // both sides start from samples with the same quantization.
    const auto wav = testing::encode_wav(
        {c.format, c.rate, c.channels},
        testing::make_signal(testing::Signal::Music, c.rate, c.channels, frames, c.seed));
    const auto path = dir / "music.wav";
    testing::write_file(path, wav);
    const Reference ref = libebur128_of(path);
    auto decoded = decode_level_samples(wav);
    ASSERT_TRUE(decoded.has_value());
    const auto ours = lufs_integrated(decoded->interleaved, c.channels, c.rate);
    ASSERT_TRUE(ours.has_value());
    EXPECT_NEAR(*ours, ref.lufs, 0.05);
    const double peak_db = 20 * std::log10(true_peak_4x(decoded->interleaved, c.channels));
    EXPECT_NEAR(peak_db, ref.true_peak_db, 0.15);
    std::printf("libebur128 %u Hz x%u: loudness %+.4f LU, true peak %+.4f dB\n", c.rate, c.channels,
                *ours - ref.lufs, peak_db - ref.true_peak_db);
  }
}

// For stereo the sox table shows the overall figure first and then the channels. stod skips the
// padding and reads the first number after the label, which is the overall one.
double stats_value(const std::string& stats, const std::string& label) {
  const auto at = stats.find(label);
  EXPECT_NE(at, std::string::npos) << stats;
  return at == std::string::npos ? NAN : std::stod(stats.substr(at + label.size()));
}

TEST(SoxStats, WaveformPeakAndRms) {
  ScratchDir dir;
  int n = 0;
  for (auto [format, channels] : {std::pair{testing::Format::Pcm16, 1u},
                                  {testing::Format::Pcm24, 2u},
                                  {testing::Format::F32, 2u}}) {
    const auto path = dir / ("stats" + std::to_string(n++) + ".wav");
    testing::write_file(
        path, testing::encode_wav(
                  {format, 44100, channels},
                  testing::make_signal(testing::Signal::Music, 44100, channels, 44100 * 3, 9)));
    // sox prints its stats on stderr, so the text reaches this string only because sh merges
    // stderr into stdout.
    const std::string stats = sh("sox " + shell_quote(path.string()) + " -n stats");
    auto analysis = waveform_buckets_file(path.string(), 4096);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_NEAR(20 * std::log10(analysis->peak_amplitude), stats_value(stats, "Pk lev dB"), 0.01);
    EXPECT_NEAR(20 * std::log10(analysis->rms_amplitude), stats_value(stats, "RMS lev dB"), 0.01);
  }
}

}  // namespace
}  // namespace vorel::media
