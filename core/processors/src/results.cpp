/*
 * Turns the raw values of a finished job into result records, one per requested capability and in
 * the requested order, each stamped with the same provenance. It is all or nothing: one missing
 * capability fails the call before any record is built.
 */
#include "vorel/processors/results.hpp"

namespace vorel::processors {

namespace pa = vorel::processor_api;

std::expected<std::vector<pa::ProcessorResultRecord>, pa::ProcessorError> collect_requested_results(
    const std::string& track_id, const std::vector<pa::ProcessorAnalysisCapability>& capabilities,
    const std::vector<pa::ProcessorResultValue>& values, const ResultProvenance& provenance) {
  // The pointers refer into values, which the caller keeps alive during the call.
  std::vector<const pa::ProcessorResultValue*> found;
  found.reserve(capabilities.size());
  for (pa::ProcessorAnalysisCapability c : capabilities) {
    const pa::ProcessorResultValue* hit = nullptr;
    // Searches from the back so that the last duplicate wins: of tempo values 120 and then 122,
    // the record gets 122. Values nobody asked for are ignored.
    for (auto it = values.rbegin(); it != values.rend() && hit == nullptr; ++it) {
      if (it->capability() == c) hit = &*it;
    }
    if (hit == nullptr) {
      return std::unexpected(pa::ProcessorError::from_coded(
          {"incomplete_result", "processor omitted a requested result", false}));
    }
    found.push_back(hit);
  }
  std::vector<pa::ProcessorResultRecord> records;
  records.reserve(found.size());
  for (const pa::ProcessorResultValue* v : found) {
    pa::ProcessorResultRecord r;
    r.track_id = track_id;
    r.plugin_id = provenance.plugin_id;
    r.plugin_version = provenance.plugin_version;
    r.result_schema = 1;
    r.source_sha256 = provenance.source_sha256;
    r.config_hash = provenance.config_hash;
    r.computed_at = provenance.computed_at;
    r.compute_ms = provenance.compute_ms;
    r.result = *v;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace vorel::processors
