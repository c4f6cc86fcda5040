/*
 * Checks that the shared enumerations convert to and from their exact texts, both directly and as
 * fields of a JSON record. A templated helper takes a table of values and texts for one
 * enumeration and tests both directions, the numbering and the near misses; the first test feeds
 * it one table per enumeration. The remaining tests cover refused neighbours, compile-time use,
 * and a record written to JSON and read back, including the wording of the errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorel/json/enums.hpp"
#include "vorel/json/record.hpp"

namespace vorel::json {
namespace {

// A record carrying the shared enumerations the way the job, queue and
// training records do: plain, optional (left out when absent) and in a list.
struct EnumCarrier {
  // The only enumeration here with no absent state, so it is written even in a default record.
  BlindLabel blind_label = BlindLabel::A;
  std::optional<AdapterVisibility> visibility;
  std::vector<TrainingCategory> categories;
  std::optional<TrainingOptimizer> optimizer;
  std::optional<AdapterIngress> adapter_ingress;
};

// The fields are written in the order listed here, and the exact strings expected below depend on
// it; moving a field means changing those strings too.
constexpr auto json_record(std::type_identity<EnumCarrier>) {
  return record<EnumCarrier>("EnumCarrier", field("blindLabel", &EnumCarrier::blind_label),
                             field("visibility", &EnumCarrier::visibility),
                             field("categories", &EnumCarrier::categories),
                             field("optimizer", &EnumCarrier::optimizer),
                             field("adapterIngress", &EnumCarrier::adapter_ingress));
}

// Every value, in declaration order, with its text: enum_text and enum_from_text
// agree with the table, the order compares as declared, and lookups are exact.
template <class E>
void ExpectTexts(const std::vector<std::pair<E, std::string_view>>& table) {
  // Stops the helper on a size mismatch, before the loop indexes kEnumTexts by table position. It
  // also catches an enumerator added to the texts but not to the table. ASSERT leaves only this
  // function, so the calling test goes on to its next table.
  ASSERT_EQ(kEnumTexts<E>.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto [value, text] = table[i];
    // Enumerators must be numbered 0, 1, 2 and so on without gaps, because the number doubles as
    // the index of the text in kEnumTexts.
    EXPECT_EQ(static_cast<std::size_t>(value), i) << text;
    EXPECT_EQ(enum_text(value), text);
    EXPECT_EQ(kEnumTexts<E>[i], text);
    EXPECT_EQ(enum_from_text<E>(text), value) << text;
    if (i > 0) {
      EXPECT_LT(table[i - 1].first, value);
    }
    // Case, padding and quoting are never forgiven.
    std::string upper(text);
    // ASCII only: 'a' is 97 and 97 - 32 is 65, 'A'. Digits, hyphens and underscores pass
    // unchanged.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (upper != text) {
      EXPECT_FALSE(enum_from_text<E>(upper)) << upper;
    }
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The mirror case matters for upper-case texts: "A" becomes "a", which must be refused, while
    // "lm" is unchanged and skipped.
    if (lower != text) {
      EXPECT_FALSE(enum_from_text<E>(lower)) << lower;
    }
    EXPECT_FALSE(enum_from_text<E>(std::string(text) + " "));
    EXPECT_FALSE(enum_from_text<E>("\"" + std::string(text) + "\""));
  }
  // Empty text must not fall back to the first enumerator.
  EXPECT_FALSE(enum_from_text<E>(""));
}

// Each table has to list the whole enumeration in declaration order; a new, removed or reordered
// enumerator needs the same change here.
TEST(SharedEnums, TextsInDeclarationOrder) {
  using G = GenerationPhaseName;
  ExpectTexts<G>({{G::Lm, "lm"}, {G::Synth, "synth"}, {G::Finishing, "finishing"}});
  using T = GenerationTraceEventName;
  ExpectTexts<T>({{T::Started, "started"},
                  {T::PhaseStarted, "phase_started"},
                  {T::PhaseFinished, "phase_finished"},
                  {T::AudioValidated, "audio_validated"}});
  using P = TrackProvenance;
  ExpectTexts<P>({{P::Recorded, "recorded"}, {P::Legacy, "legacy"}, {P::Imported, "imported"}});
  ExpectTexts<BlindLabel>({{BlindLabel::A, "A"}, {BlindLabel::B, "B"}});
  ExpectTexts<KeyMode>({{KeyMode::Major, "major"}, {KeyMode::Minor, "minor"}});
  using S = StemBackend;
  ExpectTexts<S>({{S::Auto, "auto"}, {S::Gpu, "gpu"}, {S::Cpu, "cpu"}});
  using R = EngineReadiness;
  ExpectTexts<R>(
      {{R::Running, "running"}, {R::Busy, "busy"}, {R::Ready, "ready"}, {R::Stopped, "stopped"}});
  // With a single enumerator the ordering check inside the helper never runs, but the text and
  // refusal checks still do.
  ExpectTexts<EngineExecution>({{EngineExecution::LocalSidecar, "local-sidecar"}});
  ExpectTexts<AdapterIngress>({{AdapterIngress::VorelRootV1, "vorel-root-v1"}});
  ExpectTexts<EngineActionsTask>({{EngineActionsTask::RepaintExtend, "repaint-extend"}});
  using PR = ProcessorRuntime;
  ExpectTexts<PR>({{PR::NativeSidecar, "native-sidecar"}, {PR::BuiltIn, "built-in"}});
  using ES = EvaluationStatus;
  ExpectTexts<ES>({{ES::CommercialCandidate, "commercial-candidate"},
                   {ES::EvaluationOnly, "evaluation-only"},
                   {ES::LicenceRequired, "licence-required"},
                   {ES::Blocked, "blocked"}});
  using ED = EvaluationDistribution;
  ExpectTexts<ED>({{ED::PublicCatalog, "public-catalog"},
                   {ED::PrivateLab, "private-lab"},
                   {ED::VendorDirectOnly, "vendor-direct-only"}});
  using AV = AdapterVisibility;
  ExpectTexts<AV>({{AV::Private, "private"}, {AV::Community, "community"}});
  using AL = AdapterOfferLane;
  // "community" is also a text of AdapterVisibility; lookups go by enumeration type, so the two do
  // not clash.
  ExpectTexts<AL>({{AL::Community, "community"}, {AL::Experimental, "experimental"}});
  using AF = ImportedAdapterFormat;
  ExpectTexts<AF>({{AF::Safetensors, "safetensors"}, {AF::Peft, "peft"}});
  using TC = TrainingCategory;
  ExpectTexts<TC>({{TC::Texture, "texture"}, {TC::Groove, "groove"}});
  using TO = TrainingOptimizer;
  ExpectTexts<TO>({{TO::Adamw, "adamw"}, {TO::Adafactor, "adafactor"}});
  using PS = PreflightStatus;
  ExpectTexts<PS>({{PS::Pass, "pass"}, {PS::Warn, "warn"}, {PS::Fail, "fail"}});
  using IP = PluginInstallPhase;
  ExpectTexts<IP>({{IP::Queued, "queued"}, {IP::Installing, "installing"}});
  using IO = PluginInstallOutcome;
  ExpectTexts<IO>(
      {{IO::Completed, "completed"}, {IO::Cancelled, "cancelled"}, {IO::Failed, "failed"}});
  using CP = CloudProviderId;
  ExpectTexts<CP>({{CP::Openrouter, "openrouter"}, {CP::Imagerouter, "imagerouter"}});
  using CS = CloudCacheState;
  ExpectTexts<CS>(
      {{CS::Empty, "empty"}, {CS::Fresh, "fresh"}, {CS::Stale, "stale"}, {CS::Offline, "offline"}});
  using LH = LocalHost;
  // The IPv6 text includes its square brackets; the bare "::1" is refused in the next test.
  ExpectTexts<LH>(
      {{LH::Ipv4Loopback, "127.0.0.1"}, {LH::Localhost, "localhost"}, {LH::Ipv6Loopback, "[::1]"}});
  using DL = DiagLevel;
  ExpectTexts<DL>({{DL::Off, "off"}, {DL::Errors, "errors"}, {DL::Verbose, "verbose"}});
}

TEST(SharedEnums, ClosedSetsRefuseNeighbouringTexts) {
  EXPECT_FALSE(enum_from_text<EvaluationStatus>("unreviewed"));
  EXPECT_FALSE(enum_from_text<LocalHost>("::1"));
  EXPECT_FALSE(enum_from_text<LocalHost>("127.0.0.2"));
  EXPECT_FALSE(enum_from_text<BlindLabel>("b"));
  EXPECT_FALSE(enum_from_text<EngineExecution>("local"));
  // These fail the build rather than the run, and they require both conversions to stay usable in
  // constant expressions.
  static_assert(enum_text(BlindLabel::B) == "B");
  static_assert(enum_from_text<GenerationPhaseName>("synth") == GenerationPhaseName::Synth);
}

TEST(SharedEnums, RecordsWriteTextsAndLeaveAbsentValuesOut) {
  EnumCarrier bare;
  // Empty optionals lose their key altogether instead of being written as null, while an empty
  // list stays as [].
  EXPECT_EQ(to_compact_json(bare), R"({"blindLabel":"A","categories":[]})");

  EnumCarrier full;
  full.blind_label = BlindLabel::B;
  full.visibility = AdapterVisibility::Community;
  full.categories = {TrainingCategory::Texture, TrainingCategory::Groove};
  full.optimizer = TrainingOptimizer::Adamw;
  full.adapter_ingress = AdapterIngress::VorelRootV1;
  const std::string text = to_compact_json(full);
  // Comparing the whole string pins key order, list order and the absence of spaces, not just the
  // enumeration texts.
  EXPECT_EQ(text, R"({"blindLabel":"B","visibility":"community","categories":["texture","groove"],)"
                  R"("optimizer":"adamw","adapterIngress":"vorel-root-v1"})");

  const auto back = from_json_text<EnumCarrier>(text);
  // Must stop here on failure, since the lines below dereference the result; the error text is
  // evaluated only when the check fails.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->blind_label, BlindLabel::B);
  EXPECT_EQ(back->visibility, AdapterVisibility::Community);
  EXPECT_EQ(back->categories, full.categories);
  EXPECT_EQ(back->optimizer, TrainingOptimizer::Adamw);
  EXPECT_EQ(back->adapter_ingress, AdapterIngress::VorelRootV1);
}

TEST(SharedEnums, ReadersAcceptOnlyTheExactTexts) {
  // The lower-case label fails the whole read rather than leaving the field at its default A.
  const auto lower = from_json_text<EnumCarrier>(R"({"blindLabel":"b","categories":[]})");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message, "unknown variant `b`, expected `A` or `B`");
  // With one allowed text the message names it alone, without "or". An optional field may be
  // missing, but a present one still has to match exactly.
  const auto single = from_json_text<EnumCarrier>(
      R"({"blindLabel":"A","categories":[],"adapterIngress":"vorel-root-v2"})");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message, "unknown variant `vorel-root-v2`, expected `vorel-root-v1`");
  // An unknown text inside a list is reported in the same form as one in a plain field, and the
  // record is refused.
  const auto three = from_json_text<EnumCarrier>(R"({"blindLabel":"A","categories":["Texture"]})");
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().message, "unknown variant `Texture`, expected `texture` or `groove`");
}

}  // namespace
}  // namespace vorel::json
