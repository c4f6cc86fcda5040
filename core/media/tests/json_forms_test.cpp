/*
 * Pins down the JSON forms of WAV facts, audible bounds, audio analysis and output level: exact
 * member order, how absent values and whole floats are written, and the wording of reader errors.
 * Facts come from parsing WAV bytes encoded in memory, while bounds are filled in by hand. Writer
 * output is compared as literal text, then often fed back to the matching reader or edited
 * slightly to provoke one fault. A change to a member name, its position or an error message
 * therefore has to be matched in these literals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_support.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/media/analysis_json.hpp"
#include "vorel/media/level/level.hpp"
#include "vorel/media/wav_json.hpp"

namespace vorel::media {
namespace {

// 200 interleaved samples over 2 channels make 100 frames of 4 bytes: 400 data bytes after a
// 44-byte header, 444 in total. kCanonicalText spells out these numbers, so the two must change
// together.
WavFacts canonical_facts() {
  auto facts = parse_wav_facts(
      testing::encode_wav({testing::Format::Pcm16, 44100, 2}, std::vector<double>(200, 0.1)));
  EXPECT_TRUE(facts.has_value());
  return *facts;
}

// The two optional members, validBitsPerSample and channelMask, are left out because a plain PCM
// header yields no value for them. The duration is 100 / 44100 in its shortest round-trip digits.
constexpr const char* kCanonicalText =
    R"({"containerBytes":444,"formatTag":1,"codecTag":1,"codec":"pcm","sampleRateHz":44100,)"
    R"("channels":2,"bitsPerSample":16,"blockAlignBytes":4,"byteRateBytesPerSec":176400,)"
    R"("dataOffset":44,"dataBytes":400,"frames":100,"durationSec":0.0022675736961451248})";

TEST(WavFactsJson, WritesMembersInOrderWithoutAbsentOnes) {
  // The leading "x" proves that the writer appends to the string and keeps what it already holds.
  std::string out = "x";
  write_wav_facts_json(canonical_facts(), out);
  EXPECT_EQ(out, std::string("x") + kCanonicalText);
  // The value tree is a second route to the same text, so both routes must agree on order and
  // number format.
  EXPECT_EQ(json::to_compact_string(wav_facts_to_value(canonical_facts())), kCanonicalText);
}

TEST(WavFactsJson, ExtensibleAndWholeDuration) {
  // The extensible header moves the data to offset 68 and brings in both optional members. 48000
  // frames at 48000 Hz last exactly one second, written as 1 and not 1.0.
  auto facts = parse_wav_facts(testing::encode_wav({testing::Format::F32, 48000, 3, true},
                                                   std::vector<double>(48000 * 3, 0.0)));
  ASSERT_TRUE(facts.has_value());
  std::string out;
  write_wav_facts_json(*facts, out);
  EXPECT_EQ(out, R"({"containerBytes":576068,"formatTag":65534,"codecTag":3,"codec":"ieee-float",)"
                 R"("sampleRateHz":48000,"channels":3,"bitsPerSample":32,"validBitsPerSample":32,)"
                 R"("channelMask":7,"blockAlignBytes":12,"byteRateBytesPerSec":576000,)"
                 R"("dataOffset":68,"dataBytes":576000,"frames":48000,"durationSec":1})");
  auto back = read_wav_facts_json(out);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *facts);
}

TEST(WavFactsJson, ReadsAnyOrderUnknownMembersNullOptionalsAndArrays) {
  // Here the codec is an object with the variant as its key and null as its content, which reads
  // the same as the plain string "pcm". The integer 2 is accepted for the floating-point duration,
  // and validBitsPerSample is missing altogether, which counts as null.
  auto facts = read_wav_facts_json(
      R"({"note":[1,{"a":2}],"durationSec":2,"frames":96000,"dataBytes":384000,"dataOffset":44,)"
      R"("byteRateBytesPerSec":192000,"blockAlignBytes":4,"channelMask":null,)"
      R"("bitsPerSample":16,"channels":2,"sampleRateHz":48000,"codec":{"pcm":null},)"
      R"("codecTag":1,"formatTag":1,"containerBytes":384044})");
  ASSERT_TRUE(facts.has_value()) << facts.error().text();
  EXPECT_FALSE(facts->channel_mask.has_value());
  EXPECT_EQ(facts->codec, WavCodec::Pcm);
  EXPECT_EQ(facts->duration_sec, 2.0);

  // In the array form position replaces the name, so absent optionals need an explicit null to
  // keep later elements in place: the eighth and ninth stand for validBitsPerSample and
  // channelMask.
  auto from_array = read_wav_facts_json(
      R"([444,1,1,"pcm",44100,2,16,null,null,4,176400,44,400,100,0.0022675736961451248])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_array, canonical_facts());
}

TEST(WavFactsJson, Refusals) {
  const std::string full = kCanonicalText;
  // Cuts from the member's opening quote through the next comma. This works only for a member that
  // is not the last and whose value holds no comma. The quotes in the search keep "codec" from
  // matching "codecTag".
  auto without = [&](const std::string& member) {
    std::string s = full;
    const auto at = s.find("\"" + member + "\"");
    const auto end = s.find(',', at);
    s.erase(at, end - at + 1);
    return s;
  };
  struct Case {
    std::string text;
    std::string fault;
  };
  // Each text has one fault to report, except the second, which also lacks most fields: the
  // duplicate is reported first, as it is met while reading. The length 12 passed to replace
  // covers exactly "codecTag":1 and "frames":100, quotes included. 256 is one past the largest u8,
  // and 1.0 is refused for an integer field although it is whole. The 14-element array lacks the
  // required duration.
  const Case cases[] = {
      {without("frames"), "missing field `frames`"},
      {R"({"containerBytes":1,"containerBytes":2})", "duplicate field `containerBytes`"},
      {full.substr(0, full.size() - 1) + R"(,"codecTag":1})", "duplicate field `codecTag`"},
      {std::string(kCanonicalText).replace(full.find("\"codecTag\":1"), 12, "\"codecTag\":256"),
       "invalid value: integer `256`, expected u8"},
      {std::string(kCanonicalText).replace(full.find("\"codecTag\":1"), 12, "\"codecTag\":-1"),
       "invalid value: integer `-1`, expected u8"},
      {std::string(kCanonicalText).replace(full.find("\"frames\":100"), 12, "\"frames\":1.0"),
       "invalid type: floating point `1.0`, expected u64"},
      {std::string(kCanonicalText).replace(full.find("\"pcm\""), 5, "\"alaw\""),
       "unknown variant `alaw`, expected `pcm` or `ieee-float`"},
      {R"([444,1,1,"pcm",44100,2,16,null,null,4,176400,44,400,100])",
       "invalid length 14, expected struct WavFacts with 15 elements"},
      {"\"pcm\"", "invalid type: string \"pcm\", expected struct WavFacts"},
  };
  for (const Case& c : cases) {
    auto r = read_wav_facts_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.fault) << c.text;
  }
}

// Sets only what differs from the struct's defaults; the thresholds, window counts and pads in the
// expected texts come from those defaults. Frame positions and the audible duration stay absent.
AudibleBounds silent_bounds() {
  AudibleBounds b;
  b.window_frames = 441;
  b.classification = AudibleClassification::Silent;
  b.leading_silence_sec = 2.5;
  b.trailing_silence_sec = 2.5;
  return b;
}

TEST(AudibleBoundsJson, WritesOnlyPresentMembersInOrder) {
  std::string out;
  write_audible_bounds_json(silent_bounds(), out);
  EXPECT_EQ(out, R"({"algorithm":"sustained-channel-rms-v1","openDbfs":-45,"closeDbfs":-51,)"
                 R"("windowFrames":441,"openWindows":5,"closeWindows":15,"attackPadMs":50,)"
                 R"("reverbPadMs":500,"classification":"silent","leadingSilenceSec":2.5,)"
                 R"("trailingSilenceSec":2.5})");

  // Zero is a present value: startFrame and both silences are written as 0, while the unset
  // detected frames are omitted.
  AudibleBounds ind = silent_bounds();
  ind.classification = AudibleClassification::Indeterminate;
  ind.start_frame = 0;
  ind.end_frame_exclusive = 88200;
  ind.leading_silence_sec = 0;
  ind.trailing_silence_sec = 0;
  ind.audible_duration_sec = 2.0;
  out.clear();
  write_audible_bounds_json(ind, out);
  EXPECT_NE(out.find(R"("classification":"indeterminate","startFrame":0,"endFrameExclusive":88200,)"
                     R"("leadingSilenceSec":0,"trailingSilenceSec":0,"audibleDurationSec":2})"),
            std::string::npos)
      << out;

  // Every optional member is now set, so the round trip covers those the earlier texts lack.
  AudibleBounds loud = ind;
  loud.classification = AudibleClassification::Audible;
  loud.detected_start_frame = 2205;
  loud.detected_end_frame_exclusive = 44100;
  loud.audible_duration_sec = 1.25;
  out.clear();
  write_audible_bounds_json(loud, out);
  auto back = read_audible_bounds(out);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, loud);
}

TEST(AudibleBoundsJson, ReaderRules) {
  std::string text;
  write_audible_bounds_json(silent_bounds(), text);
  auto plain = read_audible_bounds(text);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->audible_duration_sec.has_value());

  // Replaces the closing brace with two more members: an explicit null, which must equal absence,
  // and an unknown member, which must be ignored.
  std::string with_null =
      text.substr(0, text.size() - 1) + R"(,"audibleDurationSec":null,"note":7})";
  auto nulled = read_audible_bounds(with_null);
  ASSERT_TRUE(nulled.has_value()) << nulled.error().text();
  EXPECT_EQ(*nulled, *plain);

  auto drop = [&](std::string s, const std::string& member) {
    const auto at = s.find("\"" + member + "\"");
    const auto end = s.find(',', at);
    s.erase(at, end - at + 1);
    return s;
  };
  EXPECT_EQ(read_audible_bounds(drop(text, "classification")).error().message,
            "missing field `classification`");
  // With two members missing, the error names the one that comes first in member order.
  EXPECT_EQ(read_audible_bounds(drop(drop(text, "algorithm"), "openDbfs")).error().message,
            "missing field `algorithm`");
  std::string float_window = text;
  // The first "441" in the text is the value of windowFrames, so only that number changes.
  float_window.replace(float_window.find("441"), 3, "441.0");
  EXPECT_EQ(read_audible_bounds(float_window).error().message,
            "invalid type: floating point `441.0`, expected u64");
  std::string other = text;
  other.replace(other.find("\"silent\""), 8, "\"quiet\"");
  // A search from position 0 only is a prefix test, leaving the list of expected variants that
  // follows unchecked.
  EXPECT_EQ(read_audible_bounds(other).error().message.rfind("unknown variant `quiet`", 0), 0u);

  // Only 15 of the 16 elements are given: the last, audibleDurationSec, is optional and may be
  // left off the end. An array of two stops before required elements and is refused with its
  // length.
  auto arr = read_audible_bounds(
      R"(["sustained-channel-rms-v1",-45,-51,441,5,15,50,500,"silent",null,null,null,null,2.5,2.5])");
  ASSERT_TRUE(arr.has_value()) << arr.error().text();
  EXPECT_EQ(*arr, silent_bounds());
  EXPECT_EQ(read_audible_bounds(R"(["sustained-channel-rms-v1",-45])").error().message,
            "invalid length 2, expected struct AudibleBounds with 16 elements");
}

TEST(AudioAnalysisJson, MemberOrderAndFloatRule) {
  // Two buckets over three samples: the first holds 0.5, the second -1.5 and 0. The bucket minimum
  // is limited to -1, but peakAmplitude keeps 1.5 and the sample counts as clipped. The duration
  // is 3 / 8000 = 0.000375.
  auto analysis = waveform_buckets(
      testing::encode_wav({testing::Format::F32, 8000, 1}, std::vector<double>{0.5, -1.5, 0.0}), 2);
  ASSERT_TRUE(analysis.has_value());
  const json::Value v = serialize_audio_analysis(*analysis);
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "source", "peaks", "peakAmplitude",
                                            "rmsAmplitude", "clippedSamples", "audible"}));
  const std::string text = json::to_compact_string(v);
  EXPECT_NE(text.find(R"("peaks":{"frames":3,"sampleRateHz":8000,"durationSec":0.000375,)"
                      R"("min":[0.5,-1],"max":[0.5,0]},"peakAmplitude":1.5,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("clippedSamples":1,"audible":{"algorithm":"sustained-channel-rms-v1")"),
            std::string::npos);
}

// Unlike the forms above, absent measurements are written as null here and not omitted.
TEST(OutputLevelJson, MembersInOrderWithNullForAbsent) {
  EXPECT_EQ(json::ordered_json_to_text(output_level_json(OutputLevel{}), false, 0),
            R"({"truePeakDbtp":null,"loudnessLufs":null,"gainDb":0})");
  // The first argument is a linear peak: 20 * log10(1.2) is about 1.584 dB, written as 1.58, and
  // -14.236 becomes -14.24. Adding the gain of -2.59 brings the peak to about -1.01 dB.
  const json::Value v = output_level_json(output_level_from(1.2, -14.236));
  EXPECT_TRUE(v.find("gainDb")->kind() == json::Kind::F64);
  EXPECT_EQ(json::ordered_json_to_text(v, false, 0),
            R"({"truePeakDbtp":1.58,"loudnessLufs":-14.24,"gainDb":-2.59})");
}

}  // namespace
}  // namespace vorel::media
