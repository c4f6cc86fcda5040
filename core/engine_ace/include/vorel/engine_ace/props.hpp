#pragma once

// The ACE-Step server's description of itself (GET /props): the answer
// checks, the server properties record, the engine profiles derived from it
// (the only synthesis setting bundles a take may run under) and the view the
// engine information shows.
//
// Pure functions of their inputs, callable from any thread; failures are
// plain English texts naming the first offending path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/contract/engine_info.hpp"
#include "vorel/contract/generate_config.hpp"
#include "vorel/json/value.hpp"

namespace vorel::sidecar {
struct SidecarResponse;
}

namespace vorel::engine_ace {

inline constexpr std::uint64_t kPropsCap = 262'144;

struct PresetNumbers {
  double inference_steps = 0, guidance_scale = 0, shift = 0;
};

struct AceServerProps {
  std::optional<PresetNumbers> turbo, sft;
  std::string version;
  std::vector<std::string> lm_models, synth_models, adapters;
  std::string default_lm_model, default_synth_model;
  std::string default_time_signature;  // "" (automatic), "2", "3", "4" or "6"
  std::string default_adapter;         // "" when none
  double lm_temperature = 0;
  double adapter_scale = 0;
  bool use_cot_caption = false;
  contract::EngineSolver solver = contract::EngineSolver::Euler;
};

// The answer checks (status, content type, length, UTF-8, BOM, JSON), then the parse.
std::expected<AceServerProps, std::string> fetch_ace_props(const sidecar::SidecarResponse& response);
std::expected<AceServerProps, std::string> parse_ace_props(const json::Value& value);
// turbo-validated, turbo-expert, xl-turbo-experiment, sft-experiment: those the server supports.
std::vector<contract::EngineProfileView> ace_profiles_from_props(const AceServerProps& props);
contract::EngineCapabilitiesView ace_capabilities_from_props(const AceServerProps& props);
// True when `word` (lower case) stands in the lower-cased name between
// start, end, "-", "." or "_".
bool has_name_token(std::string_view name, std::string_view word);

}  // namespace vorel::engine_ace
