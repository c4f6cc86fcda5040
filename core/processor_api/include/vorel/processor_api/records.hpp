#pragma once

// The processor records the page and the store read: a stored analysis
// result (flat, the result's `capability` and `value` last), a provider as
// the page lists it, and the user's acknowledgement of a provider's terms.
// Converted to JSON values whose members keep the order below.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <string>
#include <vector>

#include "vorel/json/codec.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/record.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processor_api {

using json::ProcessorRuntime;

// One stored result of one capability for one track, provider, source
// digest and configuration (`ProcessorResultView` on the page).
struct ProcessorResultRecord {
  std::string track_id;
  std::string plugin_id;
  std::string plugin_version;
  std::uint8_t result_schema = 1;
  std::string source_sha256;
  std::string config_hash;
  std::int64_t computed_at = 0;  // ms since the Unix epoch
  double compute_ms = 0;
  ProcessorResultValue result;
  friend bool operator==(const ProcessorResultRecord&, const ProcessorResultRecord&) = default;
};

// The ten-member view: the record's members up to `computeMs`, then
// `capability` and `value`.
json::Value processor_result_view_to_value(const ProcessorResultRecord& r);

struct ProcessorProviderView {
  std::string id;
  std::string name;
  std::string version;
  std::vector<ProcessorAnalysisCapability> capabilities;
  ProcessorRuntime runtime = ProcessorRuntime::BuiltIn;
  ProcessorLegalStatus legal_status = ProcessorLegalStatus::Unreviewed;
  bool requires_acknowledgement = false;
  bool acknowledged = false;
  friend bool operator==(const ProcessorProviderView&, const ProcessorProviderView&) = default;
};

struct ProcessorAcknowledgement {
  std::string version;
  std::string upstream_revision;
  std::int64_t acknowledged_at = 0;  // ms since the Unix epoch
  friend bool operator==(const ProcessorAcknowledgement&,
                         const ProcessorAcknowledgement&) = default;
};

constexpr auto json_record(std::type_identity<ProcessorProviderView>) {
  using namespace vorel::json;
  using V = ProcessorProviderView;
  return record<V>("ProcessorProviderView", field("id", &V::id), field("name", &V::name),
                   field("version", &V::version), field("capabilities", &V::capabilities),
                   field("runtime", &V::runtime), field("legalStatus", &V::legal_status),
                   field("requiresAcknowledgement", &V::requires_acknowledgement),
                   field("acknowledged", &V::acknowledged));
}

constexpr auto json_record(std::type_identity<ProcessorAcknowledgement>) {
  using namespace vorel::json;
  using A = ProcessorAcknowledgement;
  return record<A>("ProcessorAcknowledgement", field("version", &A::version),
                   field("upstreamRevision", &A::upstream_revision),
                   field("acknowledgedAt", &A::acknowledged_at));
}

}  // namespace vorel::processor_api
