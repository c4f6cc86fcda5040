/*
 * Pins the exact JSON text of the processor records and detection values, so a renamed, reordered
 * or differently formatted member fails a test. The records are built in code, written out and
 * compared as whole strings. Where a record is also read back, equality with the original shows
 * that nothing was lost on the way.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vorel/json/enums.hpp"
#include "vorel/json/json.hpp"
#include "vorel/processor_api/records.hpp"
#include "vorel/processor_api/values.hpp"

namespace {

namespace json = vorel::json;
namespace pa = vorel::processor_api;

// The schema versions, mode, confidence and alternatives are not set here, so the expected text
// also pins their defaults: 1, major, null and an empty list.
TEST(ProcessorRecords, ResultViewIsFlatWithResultLast) {
  pa::ProcessorResultRecord r;
  r.track_id = "t1";
  r.plugin_id = "tq.vorel.builtin.dsp";
  r.plugin_version = "1.0.0";
  r.source_sha256 = std::string(64, 'a');
  r.config_hash = "h";
  r.computed_at = 1700000000000;
  r.compute_ms = 12.0;
  pa::KeyDetectionValueV1 k;
  k.pitch_class = pa::CanonicalKeyPitchClass::As;
  // Storing a key result is what makes the view say "key-detect"; the capability is not set
  // separately.
  r.result.value = k;
  EXPECT_EQ(json::to_compact_string(pa::processor_result_view_to_value(r)),
            R"({"trackId":"t1","pluginId":"tq.vorel.builtin.dsp","pluginVersion":"1.0.0",)"
            R"("resultSchema":1,"sourceSha256":")" +
                std::string(64, 'a') +
                R"(","configHash":"h","computedAt":1700000000000,"computeMs":12,)"
                R"("capability":"key-detect","value":{"schemaVersion":1,"pitchClass":"A#",)"
                R"("mode":"major","confidence":null,"alternatives":[]}})");
}

TEST(ProcessorRecords, ProviderViewAndAcknowledgement) {
  // Filled by position, so the order of the struct's members matters. The two flags at the end
  // differ, which makes a swap between them visible.
  pa::ProcessorProviderView v{"id",
                              "Name",
                              "1.0",
                              {pa::ProcessorAnalysisCapability::BpmDetect},
                              pa::ProcessorRuntime::NativeSidecar,
                              pa::ProcessorLegalStatus::Unreviewed,
                              true,
                              false};
  EXPECT_EQ(json::to_compact_json(v),
            R"({"id":"id","name":"Name","version":"1.0","capabilities":["bpm-detect"],)"
            R"("runtime":"native-sidecar","legalStatus":"unreviewed",)"
            R"("requiresAcknowledgement":true,"acknowledged":false})");
  // A negative time shows that the value is signed in both directions.
  pa::ProcessorAcknowledgement a{"0.1.3", "essentia.js@0.1.3", -5};
  EXPECT_EQ(json::to_compact_json(a),
            R"({"version":"0.1.3","upstreamRevision":"essentia.js@0.1.3","acknowledgedAt":-5})");
  auto back = json::from_json_text<pa::ProcessorAcknowledgement>(json::to_compact_json(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
}

// Value and indented text forms of the detection values and the processor
// error: every member written, in order, absent and non-finite numbers as
// null, whole numbers as integers.
TEST(ProcessorValueForms, DetectionValuesAndErrors) {
  // Stands for a confidence that is present but not finite. It is written as null, just like an
  // absent one, so the text cannot tell the two apart.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The inner braces fill the schema version, which is a type of its own; 120.0 must come out as
  // 120, without a fraction.
  pa::BpmDetectionValueV1 bpm{{1}, 120.0, 0.5, {}};
  EXPECT_EQ(json::to_compact_json(bpm), R"({"schemaVersion":1,"bpm":120,"confidence":0.5,"alternatives":[]})");
  EXPECT_EQ(json::to_indented_json(bpm),
            "{\n  \"schemaVersion\": 1,\n  \"bpm\": 120,\n  \"confidence\": 0.5,\n  \"alternatives\": []\n}");
  // Version 2 is written unchanged: writing does not enforce the version 1 that
  // validate_processor_results demands. The alternatives cover an absent and a given confidence.
  pa::BpmDetectionValueV1 nan_conf{{2}, 97.5, nan, {{60.0, std::nullopt}, {195.0, 0.25}}};
  EXPECT_EQ(json::to_compact_json(nan_conf),
            R"({"schemaVersion":2,"bpm":97.5,"confidence":null,"alternatives":)"
            R"([{"bpm":60,"confidence":null},{"bpm":195,"confidence":0.25}]})");
  // Cs must become "C#", and a confidence of 1.0 the integer 1.
  pa::KeyDetectionValueV1 key{{1}, pa::CanonicalKeyPitchClass::B, json::KeyMode::Minor, std::nullopt,
                              {{pa::CanonicalKeyPitchClass::Cs, json::KeyMode::Major, std::nullopt},
                               {pa::CanonicalKeyPitchClass::C, json::KeyMode::Minor, 1.0}}};
  EXPECT_EQ(json::to_compact_json(key),
            R"({"schemaVersion":1,"pitchClass":"B","mode":"minor","confidence":null,"alternatives":)"
            R"([{"pitchClass":"C#","mode":"major","confidence":null},)"
            R"({"pitchClass":"C","mode":"minor","confidence":1}]})");
  // An alternative can be written on its own, starting at indentation level zero.
  EXPECT_EQ(json::to_indented_json(key.alternatives[0]),
            "{\n  \"pitchClass\": \"C#\",\n  \"mode\": \"major\",\n  \"confidence\": null\n}");
  EXPECT_EQ(json::to_compact_json(pa::ProcessorErrorV1{"E_IO", "disk", true}),
            R"({"code":"E_IO","message":"disk","retryable":true})");
  // The index is the enum value, so this loop fixes both the spelling and the order that
  // parse_pitch_class_name relies on for its 0 through 11.
  const char* pitch[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(json::to_compact_json(static_cast<pa::CanonicalKeyPitchClass>(i)),
              std::string("\"") + pitch[i] + "\"");
  // Also indexed by enum value; inserting a status in the middle would shift the later names and
  // fail here.
  const char* status[] = {"commercial-candidate", "evaluation-only", "licence-required", "blocked"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(json::to_compact_json(static_cast<json::EvaluationStatus>(i)), std::string("\"") + status[i] + "\"");
}

}  // namespace
