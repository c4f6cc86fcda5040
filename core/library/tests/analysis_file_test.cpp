// The analysis file: written then read back for the same audio, and refused
// for each kind of damage or mismatch.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/library/analysis_file.hpp"
#include "vorel/media/wav.hpp"
#include "vorel/media/wav_json.hpp"

namespace vorel::library {
namespace {

// Appends the low n bytes of v, least significant first, as WAV fields need: put(b, 0x1234, 2)
// adds 0x34 then 0x12. n must not exceed 4, the width of v.
void put(std::vector<std::uint8_t>& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 16-bit PCM WAV of `frames` frames with a sine of the given amplitude.
std::vector<std::uint8_t> sine_wav(std::uint32_t channels, std::uint32_t frames, double amp,
                                   std::uint32_t rate = 48000) {
  std::vector<std::uint8_t> b;
  // Two bytes per sample: 24000 stereo frames give 96000 data bytes.
  const std::uint32_t data = frames * channels * 2;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes, so a 44-byte header counts as 36 and the file
  // is 44 + data bytes long.
  put(b, 36 + data, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(b, 16, 4);
  put(b, 1, 2);
  put(b, channels, 2);
  put(b, rate, 4);
  put(b, rate * channels * 2, 4);
  put(b, channels * 2, 2);
  put(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put(b, data, 4);
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Adding c shifts each channel by one radian, so the channels carry different samples. amp
      // must stay within 1 for the scaled sample to fit in 16 bits.
      double v = amp * std::sin(2 * M_PI * 440.0 * f / rate + c);
      put(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))), 2);
    }
  }
  return b;
}

// Gives the stored-facts form that the tests parse into expect.source.
std::string facts_text(const media::WavFacts& facts) {
  std::string out;
  media::write_wav_facts_json(facts, out);
  return out;
}

// One analysis with the identity, expectation and file text that belong to it. Tests change one of
// these and keep the others, so a refusal can be traced to that change.
struct Fixture {
  media::AudioAnalysis analysis;
  AudioIdentity identity;
  SidecarExpectation expect;
  std::string text;
};

Fixture make(std::uint32_t channels, std::uint32_t frames, double amp) {
  auto bytes = sine_wav(channels, frames, amp);
  auto a = media::waveform_buckets(bytes, 4096);
  EXPECT_TRUE(a) << (a ? "" : a.error().message);
  Fixture f;
  f.analysis = *a;
  // The digest is only well-formed, not a hash of the bytes, and it is not copied into expect. The
  // mtime has a fraction so that the round trip also covers fractional milliseconds.
  f.identity = {std::string(64, 'a'), static_cast<double>(bytes.size()), 1700000123.4567};
  f.expect.size = f.identity.size;
  f.expect.mtime_ms = f.identity.mtime_ms;
  auto text = write_waveform_sidecar(f.analysis, f.identity);
  EXPECT_TRUE(text);
  f.text = *text;
  return f;
}

// The text with one edit made to its parsed form.
std::string edited(const std::string& text, const std::function<void(json::Object&)>& edit) {
  auto v = json::parse_ordered_json(text);
  edit(v->as_object());
  // The newline is put back because the written file ends with one, as RoundTripAndLayout checks.
  return json::ordered_json_to_text(*v, false, 0) + "\n";
}

// Returns a reference into the parsed tree, so edits through it reach the text. The key must exist
// and hold an object.
json::Object& member(json::Object& o, std::string_view key) {
  return o.find(key)->as_object();
}

// 24000 frames over 4096 buckets puts several frames in a bucket, unlike the mono test below.
TEST(AnalysisFile, RoundTripAndLayout) {
  Fixture f = make(2, 24000, 0.5);
  // Pins the member order at the start of the file, not just its content.
  EXPECT_TRUE(f.text.starts_with(
      "{\"schema\":1,\"analyzer\":\"vorel-waveform-v1\",\"identity\":{\"sha256\":\""));
  EXPECT_TRUE(f.text.ends_with("}\n"));
  EXPECT_EQ(f.text.find(' '), std::string::npos);
  auto back = read_waveform_sidecar(f.text, f.expect);
  ASSERT_TRUE(back);
  // Compares the whole analysis for equality, so the peaks must survive the base64 text without
  // any rounding.
  EXPECT_EQ(*back, f.analysis);
  // With the record's stored facts as well.
  f.expect.source = *json::parse(facts_text(f.analysis.source));
  EXPECT_TRUE(read_waveform_sidecar(f.text, f.expect));
}

// With fewer frames than the 4096 buckets asked for, there is one bucket per frame. Each holds a
// single sample, so its min and max must be equal.
TEST(AnalysisFile, MonoOneFramePerBucket) {
  Fixture f = make(1, 100, 0.5);
  auto back = read_waveform_sidecar(f.text, f.expect);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->peaks.min.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(back->peaks.min[i], back->peaks.max[i]);
}

// Each case makes one change to a good text, and the edits always start from data, so they do not
// build up.
TEST(AnalysisFile, Refusals) {
  Fixture f = make(2, 24000, 0.5);
  const std::string data = f.text;
  auto set = [&](std::string_view key, json::Value v) {
    return edited(data, [&](json::Object& o) { json::ordered_object_insert(o, key, v); });
  };
  auto set_in = [&](std::string_view obj, std::string_view key, json::Value v) {
    return edited(data, [&](json::Object& o) {
      json::ordered_object_insert(member(o, obj), key, std::move(v));
    });
  };
  std::string b64 = json::parse_ordered_json(data)->find("envelope")->find("data")->as_string();
  // The case without padding cuts at the first '='; if there were none, it would leave the text
  // unchanged and test nothing.
  ASSERT_TRUE(b64.ends_with("="));
  // Bucket 0 with min 0.5 and max 0.25.
  std::string raw = *base64_decode(b64);
  // Overwrites four bytes of raw with the float's bits, low byte first: 0.5f is 0x3F000000 and is
  // stored as 00 00 00 3F. Offsets 0 and 4 are the min and max of bucket 0.
  auto put_float = [&](std::size_t at, float v) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int k = 0; k < 4; ++k) raw[at + k] = static_cast<char>(bits >> (8 * k));
  };
  put_float(0, 0.5f);
  put_float(4, 0.25f);
  std::string swapped = base64_encode(raw);
  // raw still holds the swapped pair, but both floats are replaced here. Min is below max again,
  // so only the range is wrong.
  put_float(0, -0.1f);
  put_float(4, 1.5f);
  std::string too_loud = base64_encode(raw);

  // Several cases stay readable and break only the agreement between members. Dropping the last
  // four base64 characters leaves whole groups that still decode, so the byte count has to give it
  // away. The 0.0001 ms case shows that mtimes are compared without a tolerance of that size.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"schema\":1"},
      {"schema 2", set("schema", json::Value(2.0))},
      {"other analyzer", set("analyzer", json::Value("vorel-waveform-v2"))},
      {"upper-case digest", set_in("identity", "sha256", json::Value(std::string(64, 'A')))},
      {"63-digit digest", set_in("identity", "sha256", json::Value(std::string(63, 'a')))},
      {"other size", set_in("identity", "size", json::Value(f.identity.size + 1))},
      {"mtime off by 0.0001 ms",
       set_in("identity", "mtimeMs", json::Value(f.identity.mtime_ms + 0.0001))},
      {"data without its padding",
       set_in("envelope", "data", json::Value(b64.substr(0, b64.find('='))))},
      {"truncated data", set_in("envelope", "data", json::Value(b64.substr(0, b64.size() - 4)))},
      {"2048 buckets", set_in("envelope", "buckets", json::Value(2048.0))},
      {"min above max", set_in("envelope", "data", json::Value(swapped))},
      {"value 1.5", set_in("envelope", "data", json::Value(too_loud))},
      {"quiet but audible", set("peakAmplitude", json::Value(0.004))},
      {"peak above 1 without clipping", set("peakAmplitude", json::Value(1.2))},
      {"clipping below full scale", set("clippedSamples", json::Value(3.0))},
      {"silent with a start frame", set_in("audible", "classification", json::Value("silent"))},
      {"no envelope", edited(data, [](json::Object& o) { o.erase("envelope"); })},
      {"source codec", set_in("source", "codec", json::Value("alaw"))},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(read_waveform_sidecar(text, f.expect)) << what;
  }
  // A stored fact that differs from the file's source.
  SidecarExpectation other = f.expect;
  // The file describes two channels. Only the expectation is altered to say one, while the text
  // stays good.
  auto facts = json::parse(facts_text(f.analysis.source));
  facts->as_object().insert("channels", json::Value(std::uint64_t{1}));
  other.source = *facts;
  EXPECT_FALSE(read_waveform_sidecar(data, other));
  // Extra members are fine.
  EXPECT_TRUE(read_waveform_sidecar(set("note", json::Value("hello")), f.expect));
}

// The arguments are seconds and nanoseconds: 1 s and 500000 ns give 1000 + 0.5 ms, and a time
// before the epoch gives 0.
TEST(AnalysisFile, MtimeAndBase64) {
  EXPECT_EQ(audio_mtime_ms(-5, 0), 0.0);
  EXPECT_EQ(audio_mtime_ms(1, 500000), 1000.5);
  // Lengths 0 to 6 cover each remainder modulo 3, and so no padding, one '=' and two.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // In order: missing padding, leftover bits that are not zero ('9' is 111101, where '8' is
  // 111100), a single character that cannot fill a byte, a character of the URL-safe alphabet, and
  // padding in the middle.
  for (std::string bad : {"Zm8", "Zm9=", "Z===", "Zm-v", "Zm8=Zm8="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorel::library
