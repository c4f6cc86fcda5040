/*
 * Records the timeline of one generation and converts probe evidence to and from JSON text. The
 * recorder keeps at most one open phase: phase_started opens it, phase_finished closes it and
 * turns it into a timing, and both also append to the trace. Times are passed in by the caller, so
 * events appear in call order and are not sorted.
 */
#include "vorel/engine_ace/evidence.hpp"

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::engine_ace {

using contract::GenerationTraceEvent;
using json::GenerationTraceEventName;

namespace {
// Makes an empty id equal to a missing one, so the records never hold an empty string as an engine
// job id.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}
}  // namespace

GenerationEvidenceRecorder::GenerationEvidenceRecorder(std::int64_t now) : started_at_(now) {
  trace_.push_back(GenerationTraceEvent{static_cast<double>(now), GenerationTraceEventName::Started, std::nullopt,
                                        std::nullopt});
}

void GenerationEvidenceRecorder::phase_started(json::GenerationPhaseName phase,
                                               std::optional<std::string> engine_job_id, std::int64_t now) {
  engine_job_id = non_empty(std::move(engine_job_id));
  trace_.push_back(GenerationTraceEvent{static_cast<double>(now), GenerationTraceEventName::PhaseStarted, phase,
                                        engine_job_id});
  // Replaces a phase that is still open, which then gets no timing and no finished event.
  current_ = Current{phase, now, std::move(engine_job_id)};
}

// For an id learned after the phase began. It reaches the timing and the finished event, but not
// the start event already in the trace; with no open phase it is ignored.
void GenerationEvidenceRecorder::set_current_engine_job_id(std::string job_id) {
  if (current_) current_->engine_job_id = std::move(job_id);
}

// Started at 1000 and finished at 3500, a phase is stored with a duration of 2500. A call with no
// open phase records nothing.
void GenerationEvidenceRecorder::phase_finished(std::int64_t now) {
  if (!current_) return;
  auto id = non_empty(current_->engine_job_id);
  phases_.push_back(contract::GenerationPhaseTiming{current_->phase, static_cast<double>(current_->started_at),
                                                    static_cast<double>(now),
                                                    static_cast<double>(now - current_->started_at), id});
  trace_.push_back(GenerationTraceEvent{static_cast<double>(now), GenerationTraceEventName::PhaseFinished,
                                        current_->phase, id});
  current_.reset();
}

void GenerationEvidenceRecorder::audio_validated(std::int64_t now) {
  trace_.push_back(GenerationTraceEvent{static_cast<double>(now), GenerationTraceEventName::AudioValidated,
                                        json::GenerationPhaseName::Finishing, std::nullopt});
}

std::string write_probe_evidence_text(const contract::EngineActionsProbeEvidence& e) {
  return json::json_to_indented_string(contract::probe_evidence_to_value(e), 2);
}

// Checks the task name and the type of "passed" before the full read, so other valid JSON is
// turned away early. Every failure gives the same empty result, without a reason.
std::optional<contract::EngineActionsProbeEvidence> read_probe_evidence_text(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* task = v->find("task");
  const json::Value* passed = v->find("passed");
  if (!task || !task->is_string() || task->as_string() != "repaint-extend" || !passed || !passed->is_bool())
    return std::nullopt;
  auto e = contract::read_engine_actions_probe_evidence(*v);
  if (!e) return std::nullopt;
  return *e;
}

}  // namespace vorel::engine_ace
