/*
 * Checks how processor results are matched to the requested capabilities, and what the built-in
 * provider table and its views contain. The first test passes values through
 * collect_requested_results with one shared provenance and looks at selection, order and failure.
 * The provider tests pin the table rows, the exact JSON text of some entries, and the rule that
 * decides when a stored acknowledgement counts.
 */
#include <gtest/gtest.h>

#include "vorel/json/codec.hpp"
#include "vorel/processors/providers.hpp"
#include "vorel/processors/results.hpp"

namespace {

namespace json = vorel::json;
namespace pa = vorel::processor_api;
namespace vp = vorel::processors;
using Cap = pa::ProcessorAnalysisCapability;

const pa::ProcessorResultValue kTempo{pa::BpmDetectionValueV1{{}, 120, 0.9, {}}};
const pa::ProcessorResultValue kKey{
    pa::KeyDetectionValueV1{{}, pa::CanonicalKeyPitchClass::A, pa::KeyMode::Minor, 0.7, {}}};
// Each field has a distinct value, so a mix-up while copying into the records would show.
const vp::ResultProvenance kProv{"p", "1.0", std::string(64, 'f'), "cfg", 1234, 56.5};

TEST(CollectRequestedResults, OrderSelectionAndOmission) {
  auto both =
      vp::collect_requested_results("t", {Cap::BpmDetect, Cap::KeyDetect}, {kKey, kTempo}, kProv);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].result, kTempo);
  EXPECT_EQ((*both)[1].result, kKey);
  for (const auto& r : *both) {
    EXPECT_EQ(r.track_id, "t");
    EXPECT_EQ(r.result_schema, 1);
    EXPECT_EQ(r.plugin_id, "p");
    EXPECT_EQ(r.plugin_version, "1.0");
    EXPECT_EQ(r.source_sha256, kProv.source_sha256);
    EXPECT_EQ(r.config_hash, "cfg");
    EXPECT_EQ(r.computed_at, 1234);
    EXPECT_EQ(r.compute_ms, 56.5);
  }
  // A value that was returned but not requested is dropped without an error.
  auto key_only = vp::collect_requested_results("t", {Cap::KeyDetect}, {kTempo, kKey}, kProv);
  ASSERT_TRUE(key_only.has_value());
  ASSERT_EQ(key_only->size(), 1u);
  EXPECT_EQ((*key_only)[0].result, kKey);
  // the last value of a capability counts
  pa::ProcessorResultValue later{pa::BpmDetectionValueV1{{}, 90, std::nullopt, {}}};
  // Two tempo values are given, 120 and then 90, and the record must hold 90.
  auto last = vp::collect_requested_results("t", {Cap::BpmDetect}, {kTempo, later}, kProv);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)[0].result, later);
  // One missing capability fails the whole call, so the tempo that was present is not returned on
  // its own.
  auto missing =
      vp::collect_requested_results("t", {Cap::BpmDetect, Cap::KeyDetect}, {kTempo}, kProv);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            pa::ProcessorError::from_coded(
                {"incomplete_result", "processor omitted a requested result", false}));
  // With nothing requested there is nothing to miss: the call succeeds with an empty list although
  // a value was supplied.
  auto none = vp::collect_requested_results("t", {}, {kTempo}, kProv);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(BuiltinProviders, TableRowsAndEvaluationForm) {
  auto table = vp::builtin_provider_table();
  ASSERT_EQ(table.size(), 4u);
  // Both calls must return the same storage, which is why the lookup below can be compared by
  // address with a row of this table.
  EXPECT_EQ(table.data(), vp::builtin_provider_table().data());
  EXPECT_EQ(table[0].id, "tq.vorel.builtin.dsp");
  EXPECT_EQ(table[1].id, "tq.vorel.builtin.musictempo");
  EXPECT_EQ(table[2].id, "tq.vorel.builtin.essentia");
  EXPECT_EQ(table[3].id, "tq.vorel.builtin.aubio");
  EXPECT_FALSE(table[0].author_url.has_value());
  for (const auto& d : table) {
    EXPECT_EQ(d.evaluation.notice_path, "built-in");
    EXPECT_EQ(d.evaluation.distribution, json::EvaluationDistribution::PublicCatalog);
    EXPECT_FALSE(d.evaluation.model_license.has_value());
    EXPECT_TRUE(d.evaluation.terms_url.starts_with("https://"));
    if (d.author_url) {
      EXPECT_TRUE(d.author_url->starts_with("https://"));
    }
  }
  EXPECT_EQ(table[3].code_license, "GPL-3.0-or-later");
  EXPECT_EQ(table[3].evaluation.code_license, table[3].code_license);
  // Compares the whole text, so the member order counts too, and the unset model licence must be
  // absent instead of null. The j delimiter is needed because that part of the text contains a
  // closing bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      json::to_compact_json(table[0].evaluation),
      R"({"status":"commercial-candidate","distribution":"public-catalog",)"
      R"j("codeLicense":"First-party (Taqen Taqen LLC)","dependencyLicenses":[],)j"
      R"("termsUrl":")" +
          table[0].evaluation.terms_url +
          R"(","noticePath":"built-in","upstreamRevision":"vorel-dsp@1.0.0",)"
          R"("acknowledgement":"First-party spectral-flux tempo and Krumhansl-Schmuckler key )"
          R"(estimation. No third-party terms apply."})");
  EXPECT_EQ(vp::find_builtin_provider("tq.vorel.builtin.aubio"), &table[3]);
  // Identifiers are matched case-sensitively, and an unknown one gives a null pointer.
  EXPECT_EQ(vp::find_builtin_provider("TQ.VOREL.BUILTIN.AUBIO"), nullptr);
}

TEST(BuiltinProviders, ViewsAndAcknowledgements) {
  auto plain = vp::build_builtin_provider_views({});
  ASSERT_EQ(plain.size(), 4u);
  std::vector<bool> requires_ack;
  for (const auto& v : plain) {
    EXPECT_FALSE(v.acknowledged);
    EXPECT_EQ(v.runtime, json::ProcessorRuntime::BuiltIn);
    requires_ack.push_back(v.requires_acknowledgement);
  }
  // The views keep the table order, so the last two flags belong to essentia and aubio.
  EXPECT_EQ(requires_ack, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(plain[0].capabilities, (std::vector<Cap>{Cap::BpmDetect, Cap::KeyDetect}));
  EXPECT_EQ(plain[2].legal_status, pa::ProcessorLegalStatus::EvaluationOnly);
  EXPECT_EQ(json::to_compact_json(plain[3]),
            R"j({"id":"tq.vorel.builtin.aubio","name":"aubio (WASM)","version":"0.2.1",)j"
            R"("capabilities":["bpm-detect"],"runtime":"built-in","legalStatus":"evaluation-only",)"
            R"("requiresAcknowledgement":true,"acknowledged":false})");

  struct C {
    pa::ProcessorAcknowledgement ack;
    bool acknowledged;
  };
  // Both the version and the upstream revision have to match the provider's current ones. The
  // second and third cases change one of them at a time, and either change alone makes the
  // acknowledgement stop counting.
  for (const C& c : std::vector<C>{{{"0.1.3", "essentia.js@0.1.3", 1}, true},
                                   {{"0.1.2", "essentia.js@0.1.3", 1}, false},
                                   {{"0.1.3", "essentia.js@0.1.2", 1}, false}}) {
    auto views = vp::build_builtin_provider_views({{"tq.vorel.builtin.essentia", c.ack}});
    EXPECT_EQ(views[2].acknowledged, c.acknowledged)
        << c.ack.version << " " << c.ack.upstream_revision;
  }
  // The two flags are independent: this provider needs no acknowledgement, yet a matching one is
  // still reported. A time of 0 does not make it count as absent.
  auto first =
      vp::build_builtin_provider_views({{"tq.vorel.builtin.dsp", {"1.0.0", "vorel-dsp@1.0.0", 0}}});
  EXPECT_TRUE(first[0].acknowledged);
  EXPECT_FALSE(first[0].requires_acknowledgement);
}

}  // namespace
