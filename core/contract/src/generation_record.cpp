/*
 * Builds the JSON text of a generation record by appending pieces to one string, and reads its two
 * list parts back from text. Strings go through the JSON string writer, while structured parts are
 * turned into a Value and written compactly. The phase and trace lists share one template, which
 * relies on a Codec for the element type.
 */
#include "vorel/contract/generation_record.hpp"

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::contract {

namespace {

// The comma goes in front of every element but the first, so an empty list gives [] and no
// trailing comma can occur.
template <class T>
void write_list(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_compact(out, json::Codec<T>::to_value(list[i], 0));
  }
  out.push_back(']');
}

}  // namespace

void write_phase_timing(std::string& out, const GenerationPhaseTiming& t) {
  json::write_compact(out, json::Codec<GenerationPhaseTiming>::to_value(t, 0));
}

void write_trace_event(std::string& out, const GenerationTraceEvent& e) {
  json::write_compact(out, json::Codec<GenerationTraceEvent>::to_value(e, 0));
}

void write_phase_timings(std::string& out, const std::vector<GenerationPhaseTiming>& list) {
  write_list(out, list);
}

void write_trace_events(std::string& out, const std::vector<GenerationTraceEvent>& list) {
  write_list(out, list);
}

// Braces, commas and keys are typed out by hand, so their order here is the order in the output,
// and a new field must bring its own leading comma.
std::string write_generation_record(const GenerationRecord& r) {
  std::string out;
  out.reserve(256);
  out += "{\"jobId\":";
  json::write_string(out, r.job_id);
  out += ",\"request\":";
  json::write_compact(out, write_generate_request(r.request));
  out += ",\"startedAt\":";
  out += std::to_string(r.started_at);
  out += ",\"finishedAt\":";
  out += std::to_string(r.finished_at);
  out += ",\"phases\":";
  write_phase_timings(out, r.phases);
  out += ",\"trace\":";
  write_trace_events(out, r.trace);
  out += ",\"resolvedSynthText\":";
  json::write_string(out, r.resolved_synth_text);
  out += ",\"effectiveRequest\":";
  json::write_compact(out, json::Value(json::js_normalize_json_map(r.effective_request)));
  out += ",\"engine\":{\"id\":";
  json::write_string(out, r.engine.id);
  out += ",\"version\":";
  // The version key is present in either case, with a bare null when there is none.
  if (r.engine.version) {
    json::write_string(out, *r.engine.version);
  } else {
    out += "null";
  }
  // Closes the engine object and then the record itself.
  out += "}}";
  return out;
}

std::expected<std::vector<GenerationPhaseTiming>, json::Error> read_phase_timings(
    std::string_view text) {
  return json::from_json_text<std::vector<GenerationPhaseTiming>>(text);
}

std::expected<std::vector<GenerationTraceEvent>, json::Error> read_trace_events(
    std::string_view text) {
  return json::from_json_text<std::vector<GenerationTraceEvent>>(text);
}

}  // namespace vorel::contract
