#pragma once

// The engine's account of one finished take: GenerationRecord with its
// phase timings and trace events. Engine drivers fill it while a take runs
// and hand it to the library's provenance callback, which stores it as the
// track's generation.json (library/provenance.hpp).
//
// The writers give compact JSON text, keys in the order below, absent
// optional keys left out, floats by the ECMAScript number rule (NaN and the
// infinities as null). The list readers take the text of one JSON array and
// fail with the reader's message at the first element that does not read.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorel/contract/generate_request.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/record.hpp"

namespace vorel::contract {

// One phase of a take; times are the engine host's (milliseconds).
struct GenerationPhaseTiming {
  json::GenerationPhaseName phase = json::GenerationPhaseName::Lm;
  double started_at = 0;
  double finished_at = 0;
  double duration_ms = 0;  // finished_at - started_at
  std::optional<std::string> engine_job_id;
};

// One event of a take's run.
struct GenerationTraceEvent {
  double at = 0;
  json::GenerationTraceEventName event = json::GenerationTraceEventName::Started;
  std::optional<json::GenerationPhaseName> phase;
  std::optional<std::string> engine_job_id;
};

constexpr auto json_record(std::type_identity<GenerationPhaseTiming>) {
  using namespace vorel::json;
  using R = GenerationPhaseTiming;
  return record<R>("GenerationPhaseTiming", field("phase", &R::phase),
                   field("startedAt", &R::started_at, kEcmaNumber),
                   field("finishedAt", &R::finished_at, kEcmaNumber),
                   field("durationMs", &R::duration_ms, kEcmaNumber),
                   field("engineJobId", &R::engine_job_id));
}

constexpr auto json_record(std::type_identity<GenerationTraceEvent>) {
  using namespace vorel::json;
  using R = GenerationTraceEvent;
  return record<R>("GenerationTraceEvent", field("at", &R::at, kEcmaNumber),
                   field("event", &R::event), field("phase", &R::phase),
                   field("engineJobId", &R::engine_job_id));
}

// The engine that made a take.
struct GenerationRecordEngine {
  std::string id;                      // the engine plugin id
  std::optional<std::string> version;  // written as null when absent
};

// What an engine driver hands to the library for a finished take.
struct GenerationRecord {
  std::string job_id;
  GenerateRequest request;  // as queued
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::vector<GenerationPhaseTiming> phases;
  std::vector<GenerationTraceEvent> trace;
  std::string resolved_synth_text;  // the synthesis request text after resolution
  json::Object effective_request;   // the request as the engine ran it
  GenerationRecordEngine engine;
};

void write_phase_timing(std::string& out, const GenerationPhaseTiming& t);
void write_trace_event(std::string& out, const GenerationTraceEvent& e);
// "[" elements separated by "," "]"; an empty list is "[]".
void write_phase_timings(std::string& out, const std::vector<GenerationPhaseTiming>& list);
void write_trace_events(std::string& out, const std::vector<GenerationTraceEvent>& list);

// jobId, request, startedAt, finishedAt, phases, trace, resolvedSynthText,
// effectiveRequest, engine {id, version}.
std::string write_generation_record(const GenerationRecord& record);

std::expected<std::vector<GenerationPhaseTiming>, json::Error> read_phase_timings(
    std::string_view text);
std::expected<std::vector<GenerationTraceEvent>, json::Error> read_trace_events(
    std::string_view text);

}  // namespace vorel::contract
