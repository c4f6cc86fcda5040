#pragma once

// The evidence of what the engine ran: the recorder of one take's phases and
// trace (handed to the library as the take's GenerationRecord), and the file
// form of the actions probe's record.
//
// The recorder belongs to one take's task and is not shared; the file
// functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/contract/engine_info.hpp"
#include "vorel/contract/generation_record.hpp"

namespace vorel::engine_ace {

class GenerationEvidenceRecorder {
 public:
  // Adds the event "started" at `now`.
  explicit GenerationEvidenceRecorder(std::int64_t now);

  // A phase still current is replaced without a timing.
  void phase_started(json::GenerationPhaseName phase, std::optional<std::string> engine_job_id, std::int64_t now);
  void set_current_engine_job_id(std::string job_id);
  // Nothing when no phase is current.
  void phase_finished(std::int64_t now);
  void audio_validated(std::int64_t now);

  std::int64_t started_at() const { return started_at_; }
  const std::vector<contract::GenerationPhaseTiming>& phases() const { return phases_; }
  const std::vector<contract::GenerationTraceEvent>& trace() const { return trace_; }

 private:
  struct Current {
    json::GenerationPhaseName phase;
    std::int64_t started_at;
    std::optional<std::string> engine_job_id;
  };
  std::int64_t started_at_;
  std::vector<contract::GenerationPhaseTiming> phases_;
  std::vector<contract::GenerationTraceEvent> trace_;
  std::optional<Current> current_;
};

// Two-space indented JSON, one member a line, no line break after "}".
std::string write_probe_evidence_text(const contract::EngineActionsProbeEvidence& evidence);
// None for anything that does not map (not JSON, not an object, another
// task, `passed` not a boolean, a required member missing or mistyped).
std::optional<contract::EngineActionsProbeEvidence> read_probe_evidence_text(std::string_view text);

}  // namespace vorel::engine_ace
