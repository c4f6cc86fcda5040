/*
 * Checks that a processor evaluation is written with its keys in a fixed order, reads back equal,
 * and is refused when its status is unknown. One record is written with its optional fields unset,
 * then filled in and sent through writing and reading.
 */
#include <gtest/gtest.h>

#include "vorel/contract/processor_evaluation.hpp"
#include "vorel/json/json.hpp"

namespace {

namespace json = vorel::json;
using vorel::contract::ProcessorEvaluationV1;

TEST(ProcessorEvaluation, AbsentMembersLeftOutAndEmptyListWritten) {
  // Status and distribution are not set before the first write, so the expected text also fixes
  // their defaults: commercial-candidate and public-catalog.
  ProcessorEvaluationV1 e;
  e.code_license = "MIT";
  e.terms_url = "https://example.org/terms";
  e.notice_path = "built-in";
  e.upstream_revision = "x@1";
  e.acknowledgement = "text";
  // The unset model license and release blocker have no key, while the empty dependency list is
  // written as [].
  const std::string eight =
      R"({"status":"commercial-candidate","distribution":"public-catalog","codeLicense":"MIT",)"
      R"("dependencyLicenses":[],"termsUrl":"https://example.org/terms","noticePath":"built-in",)"
      R"("upstreamRevision":"x@1","acknowledgement":"text"})";
  EXPECT_EQ(json::to_compact_json(e), eight);
  e.status = json::EvaluationStatus::Blocked;
  e.distribution = json::EvaluationDistribution::VendorDirectOnly;
  e.model_license = "CC-BY-4.0";
  e.dependency_licenses = {"a (MIT)", "b (GPL-3.0)"};
  e.release_blocker = "no";
  auto text = json::to_compact_json(e);
  // The middle piece needs the j delimiter because "a (MIT)" contains a closing bracket followed
  // by a quote, which would end a plain raw string early. The model license appears between the
  // code license and the dependency list, not at the end.
  EXPECT_EQ(text, R"({"status":"blocked","distribution":"vendor-direct-only","codeLicense":"MIT",)"
                  R"j("modelLicense":"CC-BY-4.0","dependencyLicenses":["a (MIT)","b (GPL-3.0)"],)j"
                  R"("termsUrl":"https://example.org/terms","noticePath":"built-in",)"
                  R"("upstreamRevision":"x@1","acknowledgement":"text","releaseBlocker":"no"})");
  auto back = json::from_json_text<ProcessorEvaluationV1>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  // All eight required keys are present, so the unknown status is the sole reason for the refusal.
  auto bad = json::from_json_text<ProcessorEvaluationV1>(
      R"({"status":"unreviewed","distribution":"public-catalog","codeLicense":"MIT",)"
      R"("dependencyLicenses":[],"termsUrl":"u","noticePath":"n","upstreamRevision":"r","acknowledgement":"a"})");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
