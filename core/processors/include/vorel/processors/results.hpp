#pragma once

// Turning a finished job's values into the records the processor store
// keeps: one per requested capability, in the job's order, each stamped
// with the job's track and the run's provenance.
//
// Pure function; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vorel/processor_api/records.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processors {

struct ResultProvenance {
  std::string plugin_id;
  std::string plugin_version;
  std::string source_sha256;
  std::string config_hash;
  std::int64_t computed_at = 0;  // ms since the Unix epoch
  double compute_ms = 0;
};

// Of the job only its track id and capability list are read. A capability
// without a value fails with {"incomplete_result", "processor omitted a
// requested result", not retryable}; when a capability has several values
// the last one counts; values of capabilities not requested are dropped.
std::expected<std::vector<processor_api::ProcessorResultRecord>, processor_api::ProcessorError>
collect_requested_results(
    const std::string& track_id,
    const std::vector<processor_api::ProcessorAnalysisCapability>& capabilities,
    const std::vector<processor_api::ProcessorResultValue>& values,
    const ResultProvenance& provenance);

}  // namespace vorel::processors
