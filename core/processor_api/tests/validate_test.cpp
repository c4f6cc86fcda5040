/*
 * Checks the two ways JSON becomes processor results, and the way back. The validator takes a
 * whole results array and reports a list of problems with paths, while json::from_value reads one
 * value and stops with a single message. Text goes through parse_doc first, so both paths start
 * from a parsed json::Value. The tables pin exact wording, and for the validator also the order of
 * messages, so a changed text or check order shows up here. The remaining tests look at the typed
 * values after a pass and at the compact JSON written from them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/processor_api/validate.hpp"

namespace {

namespace json = vorel::json;
namespace pa = vorel::processor_api;

// A parse failure is recorded without ending the test, and a default Value stands in so the caller
// can go on. A typo in a table row therefore shows up as its own failure, with the text printed.
json::Value parse_doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Folds both outcomes into one list: a passing document gives an empty vector, a failing one its
// messages. That lets accepted and rejected inputs share one table.
std::vector<std::string> problems(std::string_view text) {
  auto r = pa::validate_processor_results(parse_doc(text));
  return r ? std::vector<std::string>{} : r.error();
}

// A single result object without the surrounding array, so rows can join several with commas. It
// has to stay valid, because the duplicate rows expect no message about the first element.
const char* kTempo =
    R"({"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":120,"confidence":null,"alternatives":[]}})";
const char* kKey =
    R"({"capability":"key-detect","value":{"schemaVersion":1,"pitchClass":"A","mode":"minor","confidence":0.5,"alternatives":[]}})";

// Wraps the members as the only element of a results array, which is why the expected paths start
// with results[0].value.
std::string tempo_value(std::string_view members) {
  return std::string(R"([{"capability":"bpm-detect","value":{)") + std::string(members) + "}}]";
}

std::string key_value(std::string_view members) {
  return std::string(R"([{"capability":"key-detect","value":{)") + std::string(members) + "}}]";
}

// An empty messages list means the input must pass.
struct Case {
  std::string input;
  std::vector<std::string> messages;
};

TEST(ValidateProcessorResults, ProblemTable) {
  // One message covers a wrong type as well as a wrong count: null, an object, an empty array and
  // three results all give it, and nothing is said about the elements.
  const std::string list = "results: expected 1 through 2 analysis results";
  // Both bounds are inclusive: 1 and 1000 pass, 0.999 and 1000.5 do not. The string "120" gets the
  // same message, since numbers in quotes are not converted.
  const std::string bpm_reason =
      "results[0].value.bpm: expected a finite value from 1 through 1000";
  // Null, 0, -0.0 and 1 pass, while -0.1 and 1.01 fail. Leaving the field out is not the same as
  // null: it gives the "field is required" message and then this one.
  const std::string conf_reason =
      "results[0].value.confidence: expected null or a finite value from 0 through 1";
  // Everything but bpm, ending in a comma, so a row must append at least one member to stay valid
  // JSON.
  const std::string t = R"("schemaVersion":1,"confidence":null,"alternatives":[],)";
  // The same text as for tempo; key rows append pitchClass and mode instead.
  const std::string k = R"("schemaVersion":1,"confidence":null,"alternatives":[],)";
  // Within one object, unknown fields come first, then missing ones, then the value checks, so a
  // missing field is usually named twice. An unsupported capability suppresses checks of its
  // value: 7 draws no complaint. Alternatives are compared by number, not spelling, so 120.0 and
  // 1.2e2 both repeat a primary bpm of 120. Confidence does not count: C major at 0.2 and again at
  // 0.1 is a duplicate, reported on the later index.
  std::vector<Case> cases = {
      {"null", {list}},
      {"[]", {list}},
      {"{}", {list}},
      {std::string("[") + kTempo + "," + kKey + "," + kTempo + "]", {list}},
      {std::string("[") + kTempo + "," + kTempo + "]",
       {"results[1].capability: duplicate analysis capability"}},
      // the duplicate's value is still examined
      {std::string("[") + kTempo + R"(,{"capability":"bpm-detect","value":{}}])",
       {"results[1].capability: duplicate analysis capability",
        "results[1].value.schemaVersion: field is required",
        "results[1].value.bpm: field is required", "results[1].value.confidence: field is required",
        "results[1].value.alternatives: field is required",
        "results[1].value.schemaVersion: expected 1",
        "results[1].value.bpm: expected a finite value from 1 through 1000",
        "results[1].value.confidence: expected null or a finite value from 0 through 1",
        "results[1].value.alternatives: expected an array of at most 8 alternatives"}},
      {R"([{"capability":"BPM-DETECT","value":7}])",
       {"results[0].capability: unsupported analysis capability"}},
      {R"([{"capability":"loudness","value":7}])",
       {"results[0].capability: unsupported analysis capability"}},
      {R"([{"x":1,"capability":"bpm-detect"}])",
       {"results[0].x: unknown field", "results[0].value: field is required",
        "results[0].value: expected an object"}},
      {"[3]", {"results[0]: expected an object"}},
      {tempo_value(t + R"("bpm":1)"), {}},
      {tempo_value(t + R"("bpm":1000)"), {}},
      {tempo_value(t + R"("bpm":0.999)"), {bpm_reason}},
      {tempo_value(t + R"("bpm":1000.5)"), {bpm_reason}},
      {tempo_value(t + R"("bpm":"120")"), {bpm_reason}},
      {tempo_value(R"("schemaVersion":1.0,"bpm":120,"confidence":null,"alternatives":[])"), {}},
      {tempo_value(R"("schemaVersion":2,"bpm":120,"confidence":null,"alternatives":[])"),
       {"results[0].value.schemaVersion: expected 1"}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":0,"alternatives":[])"), {}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":-0.0,"alternatives":[])"), {}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":1,"alternatives":[])"), {}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":-0.1,"alternatives":[])"),
       {conf_reason}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":1.01,"alternatives":[])"),
       {conf_reason}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"alternatives":[])"),
       {"results[0].value.confidence: field is required", conf_reason}},
      {key_value(k + R"("pitchClass":"Db","mode":"major")"),
       {"results[0].value.pitchClass: expected a canonical sharp pitch class"}},
      {key_value(k + R"("pitchClass":"c","mode":"major")"),
       {"results[0].value.pitchClass: expected a canonical sharp pitch class"}},
      {key_value(k + R"("pitchClass":"H","mode":"major")"),
       {"results[0].value.pitchClass: expected a canonical sharp pitch class"}},
      {key_value(k + R"("pitchClass":"C","mode":"Major")"),
       {"results[0].value.mode: expected major or minor"}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":null,"alternatives":[)"
                   R"(1,2,3,4,5,6,7,8,9])"),
       {"results[0].value.alternatives: expected an array of at most 8 alternatives"}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":null,"alternatives":[)"
                   R"({"bpm":120.0,"confidence":null}])"),
       {"results[0].value.alternatives[0]: duplicate primary or alternative result"}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":null,"alternatives":[)"
                   R"({"bpm":1.2e2,"confidence":null}])"),
       {"results[0].value.alternatives[0]: duplicate primary or alternative result"}},
      {key_value(R"("schemaVersion":1,"pitchClass":"A","mode":"minor","confidence":null,)"
                 R"("alternatives":[{"pitchClass":"C","mode":"major","confidence":0.2},)"
                 R"({"pitchClass":"C","mode":"major","confidence":0.1}])"),
       {"results[0].value.alternatives[1]: duplicate primary or alternative result"}},
      // alternatives lacking bpm are duplicates of each other
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":null,"alternatives":[)"
                   R"({"confidence":null},{"confidence":null}])"),
       {"results[0].value.alternatives[0].bpm: field is required",
        "results[0].value.alternatives[0].bpm: expected a finite value from 1 through 1000",
        "results[0].value.alternatives[1].bpm: field is required",
        "results[0].value.alternatives[1].bpm: expected a finite value from 1 through 1000",
        "results[0].value.alternatives[1]: duplicate primary or alternative result"}},
      {tempo_value(R"("schemaVersion":1,"bpm":120,"confidence":null,"alternatives":["x"])"),
       {"results[0].value.alternatives[0]: expected an object"}},
  };
  for (const Case& c : cases) {
    // Vector equality compares count, text and order. A mismatch does not stop the loop, so one
    // run shows each failing row with its input.
    EXPECT_EQ(problems(c.input), c.messages) << c.input;
  }
}

// The key result is put first to show that the output follows the input order.
TEST(ValidateProcessorResults, PassingValuesAreTypedInOrder) {
  auto r = pa::validate_processor_results(parse_doc(std::string("[") + kKey + "," + kTempo + "]"));
  // Fatal checks, because the lines below dereference the result and index two elements.
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].capability(), pa::ProcessorAnalysisCapability::KeyDetect);
  // std::get throws if the variant holds the other type, so this also confirms that the value
  // matches the capability.
  const auto& key = std::get<pa::KeyDetectionValueV1>((*r)[0].value);
  EXPECT_EQ(key.pitch_class, pa::CanonicalKeyPitchClass::A);
  EXPECT_EQ(key.mode, pa::KeyMode::Minor);
  EXPECT_EQ(key.confidence, 0.5);
  const auto& tempo = std::get<pa::BpmDetectionValueV1>((*r)[1].value);
  EXPECT_EQ(tempo.bpm, 120.0);
  // JSON null arrives as an empty optional, not as 0, which would be a valid confidence.
  EXPECT_FALSE(tempo.confidence.has_value());
}

// Confidence and schemaVersion are left unset on the tempo value, so the expected null and 1 come
// from the defaults and the writer.
TEST(ResultValues, WrittenWithIntegersAndNullConfidence) {
  pa::BpmDetectionValueV1 v;
  // Whole doubles are written without a fraction, 120.0 as 120, while 60.5 below keeps its digits.
  v.bpm = 120.0;
  v.alternatives.push_back({60.5, 0.25});
  pa::ProcessorResultValue r{v};
  EXPECT_EQ(json::to_compact_json(r),
            R"({"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":120,"confidence":null,)"
            R"("alternatives":[{"bpm":60.5,"confidence":0.25}]}})");
  pa::KeyDetectionValueV1 k;
  // The enumerator Fs is written as "F#", the sharp spelling the validator expects.
  k.pitch_class = pa::CanonicalKeyPitchClass::Fs;
  k.mode = pa::KeyMode::Minor;
  k.confidence = 1.0;
  EXPECT_EQ(json::to_compact_json(pa::ProcessorResultValue{k}),
            R"({"capability":"key-detect","value":{"schemaVersion":1,"pitchClass":"F#",)"
            R"("mode":"minor","confidence":1,"alternatives":[]}})");
}

// The reader also accepts arrays in place of objects, with members by position:
// [1,90,null,[[80,null]]] reads as schemaVersion, bpm, confidence and alternatives. Such an array
// needs its full length, so [80] fails for lack of a confidence, even a null one. In object form
// the member order is free, and 1.0 is fine as an integer where 1.5 is not.
TEST(ResultValues, ReadTable) {
  struct R {
    std::string text;
    std::string failure;  // empty: reads
  };
  std::vector<R> cases = {
      {R"({"value":{"schemaVersion":1.0,"bpm":90,"alternatives":[[80]] },"capability":"bpm-detect"})",
       "invalid length 1, expected struct BpmAlternativeV1 with 2 elements"},
      {R"({"capability":"bpm-detect","value":[1,90,null,[[80,null]]]})", ""},
      {R"({"capability":"bpm-detect","value":[1,90,null]})",
       "invalid length 3, expected struct BpmDetectionValueV1 with 4 elements"},
      {R"({"capability":"key-detect","value":[1,"C","major",null]})",
       "invalid length 4, expected struct KeyDetectionValueV1 with 5 elements"},
      {R"({"capability":"bpm-detect","value":{"schemaVersion":256,"bpm":90,"alternatives":[]}})",
       "expected an integer from 0 through 255, got 256"},
      {R"({"capability":"bpm-detect","value":{"schemaVersion":1.5,"bpm":90,"alternatives":[]}})",
       "expected an integer from 0 through 255, got 1.5"},
      {R"({"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":90}})",
       "missing field `alternatives`"},
  };
  for (const R& c : cases) {
    auto r = json::from_value<pa::ProcessorResultValue>(parse_doc(c.text));
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
    } else {
      // Fatal, since calling error() on a result that holds a value is undefined behaviour; the
      // remaining rows are then skipped.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.failure) << c.text;
    }
  }
  // The error type follows the same positional rule: two elements are refused, and the third is
  // not filled in with a default.
  auto e = json::from_value<pa::ProcessorErrorV1>(parse_doc(R"(["c","m"])"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message,
            "invalid length 2, expected struct ProcessorErrorV1 with 3 elements");
}

}  // namespace
