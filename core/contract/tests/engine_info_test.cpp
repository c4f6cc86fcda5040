/*
 * Checks the JSON views of engine information and the reading and writing of probe evidence. Views
 * are filled in memory, written and compared as text, which fixes key order and the choice between
 * leaving a key out and writing null. Evidence also goes through the reader, whose error texts are
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorel/contract/engine_info.hpp"
#include "vorel/json/json.hpp"

using namespace vorel;
using namespace vorel::contract;

TEST(EngineInfoViews, InfoKeysAndNumbers) {
  // Even an engine with nothing set writes its id as null, running as false and an empty profile
  // list, while startsOnDemand and capabilities are left out.
  EngineInfo bare;
  EXPECT_EQ(json::to_compact_string(engine_info_to_value(bare)), R"({"id":null,"running":false,"profiles":[]})");

  EngineInfo info;
  info.id = "tq.e";
  info.starts_on_demand = true;
  // The three-number groups are default, minimum and maximum. The default of 8 lies above the
  // maximum of 1 and is written unchanged, so the writer does not clamp.
  EngineProfileView p{"p", "P", "validated", "m@r", {8.0, 1, 1}, {1, 1, 1}, 3.5, "euler", false, {}};
  info.profiles.push_back(p);
  EngineOperationView op;
  op.operation = "music.generate";
  op.lyrics = "none";
  // An infinite upper bound has no JSON number and comes out as "maxSec":null.
  op.duration = {1, std::numeric_limits<double>::infinity()};
  info.capabilities = op;
  // An extra entry with the name of a fixed key replaces that key's value in its usual place:
  // running turns from false to true and is not written twice.
  info.extra.push_back("running", true);
  EXPECT_EQ(json::to_compact_string(engine_info_to_value(info)),
            R"({"id":"tq.e","running":true,"startsOnDemand":true,"profiles":[{"id":"p","name":"P","kind":"validated","synthModel":"m@r","steps":{"default":8,"min":1,"max":1},"guidance":{"default":1,"min":1,"max":1},"shift":3.5,"solver":"euler","fixedRecipe":false}],"capabilities":{"protocol":2,"operation":"music.generate","lyrics":"none","autoLyrics":false,"styles":false,"seed":false,"commonControls":[],"advancedControls":[],"duration":{"minSec":1,"maxSec":null},"nativeTuning":false,"outputs":[]}})");
  // On its own a missing capabilities view is null, whereas inside the engine info the key is left
  // out.
  EXPECT_EQ(json::to_compact_string(engine_capabilities_view_to_value(std::nullopt)), "null");
}

TEST(EngineInfoViews, SummaryWritesSeventeenKeys) {
  InstalledEngineSummary s;
  s.id = "tq.e";
  s.readiness = "ready";
  auto v = installed_engine_summary_to_value(s);
  // With two fields set the summary still has all its keys; unset ones such as duration are
  // present as null.
  EXPECT_EQ(v.as_object().size(), 17u);
  EXPECT_TRUE(v.find("duration")->is_null());
  EXPECT_EQ(v.find("execution")->as_string(), "local-sidecar");
}

TEST(ProbeEvidence, WriteAndRead) {
  EngineActionsProbeEvidence e;
  e.ran_at = 1700000000000;
  e.engine_id = "x";
  e.elapsed_ms = 1234.0;
  e.tolerance_sec = 0.25;
  auto v = probe_evidence_to_value(e);
  EXPECT_EQ(json::to_compact_string(v),
            R"({"ranAt":1700000000000,"engineId":"x","engineVersion":null,"task":"repaint-extend","sourceSec":0,"requestedExtendSec":0,"outputSec":0,"toleranceSec":0.25,"elapsedMs":1234,"passed":false,"mediaAvailable":false,"note":""})");
  auto back = read_engine_actions_probe_evidence(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->elapsed_ms, 1234.0);
  EXPECT_EQ(json::to_compact_string(optional_probe_evidence_to_value(std::nullopt)), "null");
  // The first case lacks both engineVersion and note, yet the error names note, because the
  // version is optional. The second fails on the type of ranAt before its missing fields are
  // considered.
  struct { const char* text; const char* error; } bad[] = {
      {R"({"ranAt":1,"engineId":"x","task":"repaint-extend","sourceSec":0,"requestedExtendSec":0,"outputSec":0,"toleranceSec":0,"elapsedMs":0,"passed":true,"mediaAvailable":true})",
       "missing field `note`"},
      {R"({"ranAt":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"task":"extend"})", "unknown variant `extend`, expected `repaint-extend`"},
      {R"([1,2,3,4,5,6,7,8,9,10,11])", "invalid length 11, expected struct EngineActionsProbeEvidence with 12 elements"},
  };
  for (const auto& b : bad) {
    auto r = read_engine_actions_probe_evidence(*json::parse(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
  }
  // The evidence has 12 fields numbered from 0, so 12 means no match: "RanAt" differs in case from
  // ranAt. The key requestedExtendSec is the sixth field, hence 5.
  EXPECT_EQ(probe_evidence_field_of_key("RanAt"), 12u);
  EXPECT_EQ(probe_evidence_field_of_key("requestedExtendSec"), 5u);
}
