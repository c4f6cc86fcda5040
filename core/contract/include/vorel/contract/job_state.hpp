#pragma once

// The engine job state of one take, with its result (the track made) or its
// error, and their JSON mapping. Each record keeps the keys it does not name
// in `extra` and writes them back after its named fields, numbers inside
// rewritten by the ECMAScript number rule.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorel/json/enum_text.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

enum class JobStatus : std::uint8_t { Queued, Lm, Synth, Finishing, Done, Error };
constexpr auto json_enum(std::type_identity<JobStatus>) {
  return json::enum_texts("queued", "lm", "synth", "finishing", "done", "error");
}

enum class GenerationTraceEventName : std::uint8_t {
  Started,
  PhaseStarted,
  PhaseFinished,
  AudioValidated
};
constexpr auto json_enum(std::type_identity<GenerationTraceEventName>) {
  return json::enum_texts("started", "phase_started", "phase_finished", "audio_validated");
}

struct JobResult {
  std::string track_id;  // library id of the track the take made
  std::string format;    // audio format of that track
  std::optional<std::string> lyrics;
  json::Object extra;
};

struct JobError {
  std::string code;     // snake_case
  std::string message;  // English sentence for the user
  json::Object extra;
};

struct JobState {
  JobStatus status = JobStatus::Queued;
  double progress = 0;
  std::optional<JobResult> result;
  std::optional<JobError> error;
  json::Object extra;
};

std::expected<JobState, json::Error> read_job_state(const json::Value& v);
std::expected<JobResult, json::Error> read_job_result(const json::Value& v);
std::expected<JobError, json::Error> read_job_error(const json::Value& v);
std::expected<JobStatus, json::Error> read_job_status(const json::Value& v);
std::expected<GenerationTraceEventName, json::Error> parse_trace_event_name(std::string_view s);

json::Value write_job_state(const JobState& s);
json::Value write_job_result(const JobResult& r);
json::Value write_job_error(const JobError& e);
json::Value write_job_status(JobStatus s);

// Field-by-field equality, extra keys included (objects compare without
// regard to key order).
bool job_states_equal(const JobState& a, const JobState& b);
bool job_errors_equal(const JobError& a, const JobError& b);

}  // namespace vorel::contract
