/*
 * Checks how structs are written as JSON and read back, from text and from parsed values. The
 * types in recs each declare a json_record or json_enum description, and the tests drive the
 * generic readers and writers through those descriptions. Most reading tests compare whole error
 * messages: failures from text end in a line and column, failures from a value do not. Names,
 * field order, flags and integer widths in the descriptions all show up in the expected strings,
 * so changing a type here means changing those strings too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/record.hpp"

namespace recs {

enum class WavCodec { Pcm, IeeeFloat };
constexpr auto json_enum(std::type_identity<WavCodec>) {
  // Texts pair with enumerators by position, Pcm with "pcm" and IeeeFloat with "ieee-float", so
  // both lists must keep the same order.
  return vorel::json::enum_texts("pcm", "ieee-float");
}

enum class GenerationPhaseName { Lm, Synth, Finishing };
constexpr auto json_enum(std::type_identity<GenerationPhaseName>) {
  return vorel::json::enum_texts("lm", "synth", "finishing");
}

enum class AdapterOrigin { Imported, Downloaded, Yours };
constexpr auto json_enum(std::type_identity<AdapterOrigin>) {
  return vorel::json::enum_texts("imported", "downloaded", "yours");
}

enum class AdapterVisibility { Private, Community };
constexpr auto json_enum(std::type_identity<AdapterVisibility>) {
  // With two texts a failure reads "expected `private` or `community`"; the enumerations with
  // three read "expected one of" and a list.
  return vorel::json::enum_texts("private", "community");
}

// Serves as a map key in Timing. std::map sorts by enumerator value, so features are written in
// this declaration order.
enum class Feature { SongIdeas, LyricsAssistance, CoverGeneration };
constexpr auto json_enum(std::type_identity<Feature>) {
  return vorel::json::enum_texts("song-ideas", "lyrics-assistance", "cover-generation");
}

// The member types set the accepted ranges: codec_tag is eight bits wide, so 255 is read and 256
// is refused.
struct WavFacts {
  std::uint64_t container_bytes = 0;
  std::uint32_t format_tag = 0;
  std::uint8_t codec_tag = 0;
  WavCodec codec = WavCodec::Pcm;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  // An empty optional without flags is left out when written, and its key may be missing when
  // read, though the array form still needs a null in its place.
  std::optional<std::uint32_t> valid_bits_per_sample;
  std::optional<std::uint32_t> channel_mask;
  std::uint32_t block_align_bytes = 0;
  std::uint64_t byte_rate_bytes_per_sec = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t frames = 0;
  double duration_sec = 0;
};

constexpr auto json_record(std::type_identity<WavFacts>) {
  using namespace vorel::json;
  // The order here is both the order of written members and the meaning of positions in the array
  // form. There are 15 fields, the number quoted in the length failure. kEcmaNumber makes a
  // duration of 12.0 print as 12.
  return record<WavFacts>(
      "WavFacts", field("containerBytes", &WavFacts::container_bytes),
      field("formatTag", &WavFacts::format_tag), field("codecTag", &WavFacts::codec_tag),
      field("codec", &WavFacts::codec), field("sampleRateHz", &WavFacts::sample_rate_hz),
      field("channels", &WavFacts::channels), field("bitsPerSample", &WavFacts::bits_per_sample),
      field("validBitsPerSample", &WavFacts::valid_bits_per_sample),
      field("channelMask", &WavFacts::channel_mask),
      field("blockAlignBytes", &WavFacts::block_align_bytes),
      field("byteRateBytesPerSec", &WavFacts::byte_rate_bytes_per_sec),
      field("dataOffset", &WavFacts::data_offset), field("dataBytes", &WavFacts::data_bytes),
      field("frames", &WavFacts::frames),
      field("durationSec", &WavFacts::duration_sec, kEcmaNumber));
}

// Only display_name is required; the other ten members may be missing from an object.
struct AdapterImportDetails {
  std::string display_name;
  std::optional<std::string> source_offer_id;
  std::optional<std::string> source_url;
  std::optional<std::string> source_revision;
  std::optional<std::string> claimed_license;
  std::optional<std::string> terms;
  std::optional<std::string> claimed_base_model;
  std::optional<AdapterOrigin> origin;
  std::optional<std::string> training_id;
  std::optional<AdapterVisibility> visibility;
  std::optional<std::uint64_t> training_version;
};

constexpr auto json_record(std::type_identity<AdapterImportDetails>) {
  using namespace vorel::json;
  using A = AdapterImportDetails;
  // This flag also lets the array form end early, so ["x"] is read with the remaining fields
  // empty.
  constexpr unsigned o = kMayBeLeftOff;
  return record<A>(
      "AdapterImportDetails", field("displayName", &A::display_name),
      field("sourceOfferId", &A::source_offer_id, o), field("sourceUrl", &A::source_url, o),
      field("sourceRevision", &A::source_revision, o),
      field("claimedLicense", &A::claimed_license, o), field("terms", &A::terms, o),
      field("claimedBaseModel", &A::claimed_base_model, o), field("origin", &A::origin, o),
      field("trainingId", &A::training_id, o), field("visibility", &A::visibility, o),
      field("trainingVersion", &A::training_version, o));
}

// Mixes the number and absence rules in one record, so a single expected string can show them side
// by side.
struct Timing {
  GenerationPhaseName phase = GenerationPhaseName::Lm;
  double ms = 0;
  std::optional<double> confidence;
  std::vector<double> peaks;
  std::map<Feature, bool> features;
};

constexpr auto json_record(std::type_identity<Timing>) {
  using namespace vorel::json;
  // ms has no flag and prints 12.0 for a whole number, while the elements of peaks follow
  // kEcmaNumber and print 1. kNullWhenAbsent writes an empty confidence as null instead of
  // dropping it.
  return record<Timing>("Timing", field("phase", &Timing::phase), field("ms", &Timing::ms),
                        field("confidence", &Timing::confidence, kNullWhenAbsent),
                        field("peaks", &Timing::peaks, kEcmaNumber | kMayBeLeftOff),
                        field("features", &Timing::features, kMayBeLeftOff));
}

struct Strict {
  std::string a;
  bool b = false;
};

constexpr auto json_record(std::type_identity<Strict>) {
  using namespace vorel::json;
  // Both fields are required, and a key other than a or b is an error instead of being skipped.
  return record<Strict>("Strict", field("a", &Strict::a), field("b", &Strict::b))
      .refuse_unknown_keys();
}

// With no fields to list, an unknown key fails with "there are no fields".
struct Empty {};
constexpr auto json_record(std::type_identity<Empty>) {
  return vorel::json::record<Empty>("Empty").refuse_unknown_keys();
}

// A signed eight-bit field, so the limits at -128 and 127 can be tested from both sides.
struct One {
  std::int8_t rating = 0;
};
constexpr auto json_record(std::type_identity<One>) {
  using namespace vorel::json;
  return record<One>("One", field("rating", &One::rating));
}

struct Keeper {
  std::string id;
  vorel::json::Object extra;
};
constexpr auto json_record(std::type_identity<Keeper>) {
  using namespace vorel::json;
  // Unknown members go into extra instead of being dropped, and are written after the declared
  // fields.
  return record<Keeper>("Keeper", field("id", &Keeper::id)).keep_unknown_keys(&Keeper::extra);
}

// Nests records in a vector and in an optional, and keeps one member of any JSON shape.
struct Outer {
  std::vector<One> items;
  std::optional<Timing> timing;
  vorel::json::Value free;
};
constexpr auto json_record(std::type_identity<Outer>) {
  using namespace vorel::json;
  return record<Outer>("Outer", field("items", &Outer::items), field("timing", &Outer::timing),
                       field("free", &Outer::free, kMayBeLeftOff));
}

}  // namespace recs

namespace vorel::json {
namespace {

using recs::AdapterImportDetails;
using recs::WavFacts;

template <class T>
std::string text_failure(std::string_view text) {
  // Reads straight from text, so failures carry a position. Success gives "(read)", which lets one
  // table mix good and bad inputs.
  auto r = from_json_text<T>(text);
  return r ? "(read)" : r.error().text();
}

// Parses first and then converts the value, so conversion failures have no position. A text that
// does not even parse is marked, so that it cannot pass for a conversion failure.
template <class T>
std::string value_failure(std::string_view text) {
  auto v = parse(text);
  if (!v) return "(bad test text) " + v.error().text();
  auto r = from_value<T>(*v);
  return r ? "(read)" : r.error().text();
}

// Compact, in field order and without the two optional members, so writing the record back must
// reproduce it byte for byte.
const char* kWav =
    R"({"containerBytes":1000,"formatTag":1,"codecTag":1,"codec":"pcm","sampleRateHz":48000,)"
    R"("channels":2,"bitsPerSample":16,"blockAlignBytes":4,"byteRateBytesPerSec":192000,)"
    R"("dataOffset":44,"dataBytes":956,"frames":239,"durationSec":12})";

TEST(RecordWrite, WavFactsCompactAndNumberRule) {
  auto w = from_json_text<WavFacts>(kWav);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->duration_sec, 12.0);
  EXPECT_FALSE(w->channel_mask.has_value());
  EXPECT_EQ(to_compact_json(*w), kWav);
  w->duration_sec = 12.5;
  w->channel_mask = 3;
  w->codec = recs::WavCodec::IeeeFloat;
  std::string s = to_compact_json(*w);
  EXPECT_NE(s.find(R"("codec":"ieee-float")"), std::string::npos);
  // A filled optional appears at its declared place, between bitsPerSample and blockAlignBytes,
  // not at the end.
  EXPECT_NE(s.find(R"("channelMask":3,"blockAlignBytes")"), std::string::npos);
  EXPECT_NE(s.find(R"("durationSec":12.5})"), std::string::npos);
  // NaN has no JSON form and is written as null.
  w->duration_sec = std::nan("");
  EXPECT_NE(to_compact_json(*w).find(R"("durationSec":null})"), std::string::npos);
}

TEST(RecordWrite, OptionalsFloatsAndMaps) {
  recs::Timing t;
  t.phase = recs::GenerationPhaseName::Synth;
  t.ms = 12.0;
  t.peaks = {0.0, 0.25, 1.0};
  // Given out of order on purpose: the output must follow the enumerators, not this list.
  t.features = {{recs::Feature::CoverGeneration, true},
                {recs::Feature::SongIdeas, false},
                {recs::Feature::LyricsAssistance, true}};
  EXPECT_EQ(to_compact_json(t),
            R"({"phase":"synth","ms":12.0,"confidence":null,"peaks":[0,0.25,1],)"
            R"("features":{"song-ideas":false,"lyrics-assistance":true,"cover-generation":true}})");
  EXPECT_EQ(to_compact_json(recs::Empty{}), "{}");
  EXPECT_EQ(to_indented_json(recs::Empty{}), "{}");
  EXPECT_EQ(to_compact_json(recs::One{-1}), R"({"rating":-1})");
}

TEST(RecordWrite, FieldByField) {
  Object o;
  insert_field(o, "b", 12.0, kEcmaNumber);
  insert_field(o, "a", std::optional<double>(12.0));
  // Inserting b again replaces its value where it stands, so b still comes before a.
  insert_field(o, "b", std::string("x"));
  EXPECT_EQ(to_compact_string(Value(o)), R"({"b":"x","a":12.0})");
  std::string out = "{";
  // The bool tells whether this is the first member: true writes no comma, false puts one in
  // front. The braces are the caller's job.
  write_field(out, true, "durationSec", 12.5, kEcmaNumber);
  write_field(out, false, "phase", recs::GenerationPhaseName::Lm);
  out += "}";
  EXPECT_EQ(out, R"({"durationSec":12.5,"phase":"lm"})");
}

TEST(RecordWrite, IndentedNesting) {
  // timing is left empty and so must be missing from the output, and the empty array inside free
  // stays on one line as [].
  recs::Outer o;
  o.items = {recs::One{1}, recs::One{2}};
  o.free = Value(Object{{"k", Array{}}});
  EXPECT_EQ(to_indented_json(o, 2),
            "{\n  \"items\": [\n    {\n      \"rating\": 1\n    },\n    {\n      \"rating\": 2\n"
            "    }\n  ],\n  \"free\": {\n    \"k\": []\n  }\n}");
}

TEST(RecordRead, TextFailures) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // Columns count from 1 and mostly name the last character read. A missing field is noticed at
  // the closing brace, column 9 in {"a":"x"}. Unknown and repeated keys are refused at their
  // closing quote, before the value: the second "a" ends at column 12. In the array form, a third
  // element after both fields counts as trailing characters.
  const Case cases[] = {
      {"{}", "missing field `a` at line 1 column 2"},
      {R"({"a":"x"})", "missing field `b` at line 1 column 9"},
      {R"({"a":"x","b":true,"k":1})", "unknown field `k`, expected `a` or `b` at line 1 column 21"},
      {R"({"a":"x","a":"y","b":true})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":1,"b":true})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"a":"x","b":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"a":"x","b":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"("s")", "invalid type: string \"s\", expected struct Strict at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Strict at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Strict at line 1 column 4"},
      {R"(["x"])", "invalid length 1, expected struct Strict with 2 elements at line 1 column 5"},
      {R"(["x",true,3])", "trailing characters at line 1 column 11"},
      {R"(["x",true,])", "trailing comma at line 1 column 11"},
      {R"({"a":"x","b":true} x)", "trailing characters at line 1 column 20"},
      {R"({"a":"x","b":tru})", "expected ident at line 1 column 17"},
      {R"({"a":"x",)", "EOF while parsing a value at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_failure<recs::Strict>(c.text), c.failure) << c.text;
  EXPECT_EQ(text_failure<recs::Empty>(R"({"k":1})"),
            "unknown field `k`, there are no fields at line 1 column 4");
  // The array form is accepted for a record, with whitespace around it.
  EXPECT_TRUE(from_json_text<recs::Strict>(R"( ["x", false] )"));
}

TEST(RecordRead, IntegerWidths) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // A number with a fraction or exponent is a floating point even when whole, so 1.0 and 1e3 fail
  // by type and not by range. -0 does too, as an integer cannot keep its sign. Arrays and objects
  // are refused before their bracket is consumed: column 10 is the colon.
  const Case cases[] = {
      {R"({"rating":127})", "(read)"},
      {R"({"rating":-128})", "(read)"},
      {R"({"rating":128})", "invalid value: integer `128`, expected i8 at line 1 column 13"},
      {R"({"rating":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 14"},
      {R"({"rating":1.0})", "invalid type: floating point `1.0`, expected i8 at line 1 column 13"},
      {R"({"rating":-0})", "invalid type: floating point `-0.0`, expected i8 at line 1 column 12"},
      {R"({"rating":1e3})",
       "invalid type: floating point `1000.0`, expected i8 at line 1 column 13"},
      {R"({"rating":[1]})", "invalid type: sequence, expected i8 at line 1 column 10"},
      {R"({"rating":{}})", "invalid type: map, expected i8 at line 1 column 10"},
      {R"({"rating":true})", "invalid type: boolean `true`, expected i8 at line 1 column 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_failure<recs::One>(c.text), c.failure) << c.text;

  std::string wav = kWav;
  auto with_codec_tag = [&](std::string_view v) {
    std::string s = wav;
    // The searched text up to the colon is 11 characters long, so the offset lands on the digit 1,
    // and just that digit is replaced.
    s.replace(s.find("\"codecTag\":1") + 11, 1, v);
    return s;
  };
  EXPECT_EQ(text_failure<WavFacts>(with_codec_tag("255")), "(read)");
  // Columns 49 to 51 hold 256, so the position is its last digit.
  EXPECT_EQ(text_failure<WavFacts>(with_codec_tag("256")),
            "invalid value: integer `256`, expected u8 at line 1 column 51");
  EXPECT_EQ(text_failure<WavFacts>(with_codec_tag("1.0")),
            "invalid type: floating point `1.0`, expected u8 at line 1 column 51");
  EXPECT_EQ(text_failure<WavFacts>(with_codec_tag("\"x\"")),
            "invalid type: string \"x\", expected u8 at line 1 column 51");
  // The same checks by way of a parsed value: same wording, no position.
  EXPECT_EQ(value_failure<WavFacts>(with_codec_tag("256")),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(value_failure<WavFacts>(with_codec_tag("-1")),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(value_failure<AdapterImportDetails>(R"({"displayName":"x","trainingVersion":1e20})"),
            "invalid type: floating point `1e20`, expected u64");
  // This is 2^64, one more than u64 can hold. The parser falls back to a double, so the failure
  // names a floating point instead of an integer out of range.
  EXPECT_EQ(text_failure<AdapterImportDetails>(
                R"({"displayName":"x","trainingVersion":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
            "57");
}

TEST(RecordRead, FloatsTakeIntegers) {
  // A double field takes the integer 7, and null empties an optional; peaks and features may be
  // missing. The last case shows null refused for a plain double.
  auto t = from_json_text<recs::Timing>(R"({"phase":"lm","ms":7,"confidence":null})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->ms, 7.0);
  EXPECT_FALSE(t->confidence.has_value());
  EXPECT_EQ(text_failure<recs::Timing>(R"({"phase":"lm","ms":"3"})"),
            "invalid type: string \"3\", expected f64 at line 1 column 22");
  EXPECT_EQ(value_failure<recs::Timing>(R"({"phase":"lm","ms":null})"),
            "invalid type: null, expected f64");
}

TEST(RecordRead, Enumerations) {
  using recs::Timing;
  // An enumerator may also be written as an object with one key whose value is null.
  EXPECT_EQ(text_failure<Timing>(R"({"phase":{"lm":null},"ms":1})"), "(read)");
  EXPECT_EQ(text_failure<Timing>(R"({"phase":{"lm":1},"ms":1})"),
            "invalid type: integer `1`, expected unit at line 1 column 16");
  EXPECT_EQ(text_failure<Timing>(R"({"phase":"LM","ms":1})"),
            "unknown variant `LM`, expected one of `lm`, `synth`, `finishing` at line 1 column 13");
  // From text, anything but a string or an object is "expected value"; by way of a value, the
  // table below gets the type named instead.
  EXPECT_EQ(text_failure<Timing>(R"({"phase":3,"ms":1})"), "expected value at line 1 column 10");
  // A second key is refused once the first pair is read: column 19 is the end of null.
  EXPECT_EQ(text_failure<Timing>(R"({"phase":{"lm":null,"synth":null},"ms":1})"),
            "expected value at line 1 column 19");
  EXPECT_EQ(text_failure<Timing>(R"({"phase":{},"ms":1})"), "expected value at line 1 column 11");
  // Map keys are checked against the enumeration just like values.
  EXPECT_EQ(text_failure<Timing>(R"({"ms":1,"features":{"ideas":true}})"),
            "unknown variant `ideas`, expected one of `song-ideas`, `lyrics-assistance`, "
            "`cover-generation` at line 1 column 27");

  struct Case {
    std::string text;
    std::string failure;
  };
  // Read by way of a value, an object with no key or with two fails on its size.
  const Case cases[] = {
      {R"({"displayName":"x","origin":{"yours":null}})", "(read)"},
      {R"({"displayName":"x","origin":{}})", "invalid value: map, expected map with a single key"},
      {R"({"displayName":"x","origin":{"yours":null,"imported":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"displayName":"x","origin":{"yours":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"displayName":"x","origin":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"displayName":"x","origin":"Yours"})",
       "unknown variant `Yours`, expected one of `imported`, `downloaded`, `yours`"},
      {R"({"displayName":"x","visibility":"public"})",
       "unknown variant `public`, expected `private` or `community`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_failure<AdapterImportDetails>(c.text), c.failure) << c.text;
  }
  auto a = from_value<AdapterImportDetails>(*parse(
      R"({"displayName":"x","origin":"yours","visibility":{"community":null},"trainingVersion":3})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->origin, recs::AdapterOrigin::Yours);
  EXPECT_EQ(a->visibility, recs::AdapterVisibility::Community);
  EXPECT_EQ(a->training_version, 3u);
  EXPECT_EQ(enum_text(recs::GenerationPhaseName::Finishing), "finishing");
  // Matching is exact, letter case included: "synth" is found and "Synth" gives an empty result.
  EXPECT_EQ(enum_from_text<recs::GenerationPhaseName>("synth"), recs::GenerationPhaseName::Synth);
  EXPECT_FALSE(enum_from_text<recs::GenerationPhaseName>("Synth"));
}

TEST(RecordRead, ValueFailures) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // Unknown keys, however deep their content, are ignored here. Arrays may be short once
  // displayName is given, but twelve elements for eleven fields are refused. 3.0 remains a
  // floating point in the parsed value, so u64 rejects it.
  const Case cases[] = {
      {R"({"displayName":""})", "(read)"},
      {R"({"displayName":"x","source":{"deep":[1,{"a":null}]}})", "(read)"},
      {R"(["x"])", "(read)"},
      {R"({"displayName":null})", "invalid type: null, expected a string"},
      {R"({})", "missing field `displayName`"},
      {R"([])", "invalid length 0, expected struct AdapterImportDetails with 11 elements"},
      {R"(["x",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {R"({"displayName":"x","trainingVersion":3.0})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"displayName":"x","trainingVersion":-3})", "invalid value: integer `-3`, expected u64"},
      {R"("x")", "invalid type: string \"x\", expected struct AdapterImportDetails"},
      {R"(true)", "invalid type: boolean `true`, expected struct AdapterImportDetails"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_failure<AdapterImportDetails>(c.text), c.failure) << c.text;
  }
  EXPECT_EQ(value_failure<recs::Strict>(R"({"a":"x","b":true,"c":1})"),
            "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(value_failure<recs::Outer>(R"({"items":{}})"),
            "invalid type: map, expected a sequence");
  // Names the missing field but not which element lacked it.
  EXPECT_EQ(value_failure<recs::Outer>(R"({"items":[{"rating":1},{}]})"), "missing field `rating`");
  // A repeat kept by the parser is refused like a repeat in text.
  auto kept = parse(R"({"a":"x","b":true,"a":"y"})", {.keep_duplicate_keys = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(from_value<recs::Strict>(*kept).error().text(), "duplicate field `a`");
}

TEST(RecordRead, ArrayForm) {
  // Positions eight and nine are null to stand for the two optionals; without them the later
  // numbers would land in the wrong fields.
  std::string arr = "[1000,1,1,\"pcm\",48000,2,16,null,null,4,192000,44,956,239,12]";
  auto a = from_json_text<WavFacts>(arr);
  auto o = from_json_text<WavFacts>(kWav);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(to_compact_json(*a), to_compact_json(*o));
  // The array ends before the third field, which is required, and column 8 is its closing bracket.
  EXPECT_EQ(text_failure<WavFacts>("[1000,1]"),
            "invalid length 2, expected struct WavFacts with 15 elements at line 1 column 8");
  EXPECT_EQ(text_failure<AdapterImportDetails>("[]"),
            "invalid length 0, expected struct AdapterImportDetails with 11 elements at line 1 "
            "column 2");
  // A single field is worded "1 element", without the plural.
  EXPECT_EQ(text_failure<recs::One>("[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  auto d = from_json_text<AdapterImportDetails>(R"(["x", "offer"])");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source_offer_id, "offer");
  EXPECT_FALSE(d->source_url);
}

TEST(RecordRead, ForeignKeysAndNesting) {
  // Unknown keys are skipped at both levels, with whatever they contain, and free may be missing.
  auto o = from_json_text<recs::Outer>(
      R"({"zzz":{"a":[[[{"b":null}]]]},"items":[{"rating":-1,"x":[]}],"timing":null})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->items.size(), 1u);
  EXPECT_EQ(o->items[0].rating, -1);
  EXPECT_FALSE(o->timing);
  // Column 25 is the closing brace of the second element, where the missing field is noticed.
  EXPECT_EQ(text_failure<recs::Outer>(R"({"items":[{"rating":1},{}]})"),
            "missing field `rating` at line 1 column 25");
  EXPECT_EQ(text_failure<recs::Outer>(R"({"items":[{"rating":1},{"rating":300}]})"),
            "invalid value: integer `300`, expected i8 at line 1 column 36");
  EXPECT_EQ(text_failure<recs::Outer>(R"({"items":{}})"),
            "invalid type: map, expected a sequence at line 1 column 9");
  EXPECT_EQ(text_failure<recs::Outer>(R"({"items":[],"timing":[]})"),
            "invalid length 0, expected struct Timing with 5 elements at line 1 column 23");
  // The outer object uses one level, so 127 arrays make 128 and go over the limit, even under a
  // key that would be skipped. The 16 characters in front and 127 brackets give column 143.
  std::string deep = R"({"items":[],"k":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_failure<recs::Outer>(deep), "recursion limit exceeded at line 1 column 143");
}

TEST(RecordRead, KeepsUnknownMembers) {
  // z came before id in the input but is written after it: declared fields go first, then the kept
  // members in the order they were read.
  auto k = from_json_text<recs::Keeper>(R"({"z":1,"id":"a","y":{"q":[1.5]}})");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(to_compact_json(*k), R"({"id":"a","z":1,"y":{"q":[1.5]}})");
  // An array has no keys to keep, so a record that keeps unknown members does not take that form.
  // It is refused at column 0, before a character is consumed.
  EXPECT_EQ(text_failure<recs::Keeper>(R"(["a"])"),
            "invalid type: sequence, expected struct Keeper at line 1 column 0");
  auto v = from_value<recs::Keeper>(*parse(R"({"id":"b","n":null})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact_json(*v), R"({"id":"b","n":null})");
}

TEST(RecordRead, RoundTripThroughValue) {
  recs::Timing t;
  t.phase = recs::GenerationPhaseName::Finishing;
  t.ms = 1.5;
  t.confidence = 0.5;
  t.features = {{recs::Feature::SongIdeas, true}};
  Value v = to_value(t);
  auto back = from_value<recs::Timing>(v);
  ASSERT_TRUE(back);
  // Timing has no equality operator, so the comparison is made on the values built from both
  // records.
  EXPECT_EQ(to_value(*back), v);
  // The same trip through indented text; 1.5 and 0.5 are exact in binary, so the numbers come back
  // unchanged.
  auto fromtext = from_json_text<recs::Timing>(to_indented_json(t, 1));
  ASSERT_TRUE(fromtext);
  EXPECT_EQ(to_value(*fromtext), v);
}

}  // namespace
}  // namespace vorel::json
