#pragma once

// What the driver writes into the ACE-Step server's /lm and /synth calls and
// reads out of its answers: the stage bodies, the LM output check, the job id
// of a stage answer, the WAV audio of a finished /synth job and the status
// words that mean the server gave a job up.
//
// Pure functions: no input or output, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/contract/generate_request.hpp"
#include "vorel/engine_ace/error.hpp"
#include "vorel/json/value.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::engine_ace {

// The WAV container found in an answer: its facts and where its bytes lie
// in the answer (nothing is copied).
struct AceAudio {
  media::WavFacts facts;
  std::size_t offset = 0;
  std::size_t length = 0;  // facts.container_bytes
};

inline constexpr std::string_view kAceBatchBoundary = "--ace-batch-boundary";

// The /lm body of a resolved request.
json::Object build_ace_stage_body(const contract::GenerateRequest& request);
// True when the text is a usable LM output (1 to 4 objects with audio codes).
bool check_ace_lm_output(std::string_view text);
// The /synth items: the LM output's items with the request's synthesis
// settings and "output_format" set. "engine_error" when the LM output is not JSON.
std::expected<json::Array, AceEngineError> build_ace_synth_body(std::string_view lm_output,
                                                               const contract::GenerateRequest* request,
                                                               std::string_view output_format);
// The "id" of a stage answer; "no_job_id" when it names none.
std::expected<std::string, AceEngineError> parse_ace_job_id(const json::Value& answer);
// The audio part of a finished /synth job's answer ("no_audio", "bad_wav").
std::expected<AceAudio, AceEngineError> parse_ace_synth_answer(std::string_view answer);
// The WAV container at the start of `bytes` ("bad_wav" with "<code>: <message>").
std::expected<AceAudio, AceEngineError> check_ace_wav(std::string_view bytes);
// "failed" or "cancelled" in any letter case.
bool is_ace_terminal_status(std::string_view status);

}  // namespace vorel::engine_ace
