#include <gtest/gtest.h>

#include "vorel/json/json.hpp"
#include "vorel/processor_api/records.hpp"

namespace {

namespace json = vorel::json;
namespace pa = vorel::processor_api;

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
  pa::ProcessorAcknowledgement a{"0.1.3", "essentia.js@0.1.3", -5};
  EXPECT_EQ(json::to_compact_json(a),
            R"({"version":"0.1.3","upstreamRevision":"essentia.js@0.1.3","acknowledgedAt":-5})");
  auto back = json::from_json_text<pa::ProcessorAcknowledgement>(json::to_compact_json(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
}

}  // namespace
