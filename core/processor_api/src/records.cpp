/*
 * Flattens a stored processor result into one JSON object: the metadata members come first, then
 * append_result_members adds capability and value at the same level, so the result has no wrapper
 * key of its own.
 */
#include "vorel/processor_api/records.hpp"

#include "vorel/json/ecma.hpp"

namespace vorel::processor_api {

json::Value processor_result_view_to_value(const ProcessorResultRecord& r) {
  json::Object o;
  // Eight members pushed here plus the two from append_result_members.
  o.reserve(10);
  o.push_back("trackId", json::Value(r.track_id));
  o.push_back("pluginId", json::Value(r.plugin_id));
  o.push_back("pluginVersion", json::Value(r.plugin_version));
  o.push_back("resultSchema", json::Value(static_cast<unsigned>(r.result_schema)));
  o.push_back("sourceSha256", json::Value(r.source_sha256));
  o.push_back("configHash", json::Value(r.config_hash));
  o.push_back("computedAt", json::Value::from_i64(r.computed_at));
  o.push_back("computeMs", json::js_number_to_json(r.compute_ms));
  append_result_members(o, r.result);
  return json::Value(std::move(o));
}

}  // namespace vorel::processor_api
