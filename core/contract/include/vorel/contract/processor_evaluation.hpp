#pragma once

// The evaluation disclosure of an analysis provider: its legal standing,
// how it is distributed, its licences and the text the user acknowledges.
// Plugin manifests carry it; the built-in provider table fills it. Written
// with absent `modelLicense` and `releaseBlocker` left out and
// `dependencyLicenses` always present (`[]` when empty).
//
// Reading refuses keys it does not know: a disclosure is a legal record, and
// a misspelt member must not pass as absent. Its array form passes over the
// nullable members when the array ends before them.
//
// Plain value: no identity, no threads, copy freely.

#include <optional>
#include <string>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/record.hpp"

namespace vorel::contract {

struct ProcessorEvaluationV1 {
  json::EvaluationStatus status = json::EvaluationStatus::CommercialCandidate;
  json::EvaluationDistribution distribution = json::EvaluationDistribution::PublicCatalog;
  std::string code_license;
  std::optional<std::string> model_license;
  std::vector<std::string> dependency_licenses;
  std::string terms_url;
  std::string notice_path;
  std::string upstream_revision;
  std::string acknowledgement;  // the disclosure text the user acknowledges
  std::optional<std::string> release_blocker;
  friend bool operator==(const ProcessorEvaluationV1&, const ProcessorEvaluationV1&) = default;
};

constexpr auto json_record(std::type_identity<ProcessorEvaluationV1>) {
  using namespace vorel::json;
  using E = ProcessorEvaluationV1;
  return record<E>("ProcessorEvaluationV1", field("status", &E::status),
                   field("distribution", &E::distribution), field("codeLicense", &E::code_license),
                   field("modelLicense", &E::model_license, kMayBeLeftOff),
                   field("dependencyLicenses", &E::dependency_licenses),
                   field("termsUrl", &E::terms_url), field("noticePath", &E::notice_path),
                   field("upstreamRevision", &E::upstream_revision),
                   field("acknowledgement", &E::acknowledgement),
                   field("releaseBlocker", &E::release_blocker, kMayBeLeftOff))
      .refuse_unknown_keys();
}

}  // namespace vorel::contract
