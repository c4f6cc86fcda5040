#pragma once

// A take's request made explicit for the ACE-Step server: the shape check of
// a request's JSON form, the canonical check of a resolved one, resolution
// against the server properties (profile, models, adapter, seeds, trimmed
// texts), and the blind-comparison pair check with its two equalities.
//
// The checks and the comparison are pure. Resolution draws from the seed
// source it is lent (at most twice); the caller serialises those draws.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/generate_request.hpp"
#include "vorel/engine_ace/props.hpp"
#include "vorel/json/value.hpp"

namespace vorel::engine_ace {

// Gives seeds; each must be a whole number from 0 to 4294967295.
class SeedSource {
 public:
  virtual ~SeedSource() = default;
  virtual double next_seed() = 0;
};

// Uniform uint32 values from a per-thread generator seeded from the system's
// random source.
class ThreadSeedSource final : public SeedSource {
 public:
  double next_seed() override;
};

// Nothing when the JSON form passes the shape rules, else one text per class of failure.
std::optional<std::string> check_ace_request_shape(const json::Value& request);
// The shape check, then the rules a resolved request satisfies.
std::optional<std::string> check_ace_request_canonical(const json::Value& request);
std::expected<contract::GenerateRequest, std::string> resolve_ace_request(const contract::GenerateRequest& request,
                                                                        const AceServerProps& props,
                                                                        SeedSource& seeds);
// The trimmed request, else the default; it must be listed ("<label> is not installed").
std::expected<std::string, std::string> resolve_installed_choice(const std::optional<std::string>& requested,
                                                                 const std::string& fallback,
                                                                 const std::vector<std::string>& allowed,
                                                                 const std::string& label);
// "" for automatic, else "2", "3", "4" or "6".
std::expected<std::string, std::string> resolve_time_signature(const std::optional<std::string>& requested,
                                                               const std::string& server_default);

// Blind comparisons.
struct SynthesisSettings {
  std::optional<std::string> synth_model;
  std::optional<double> steps, guidance, shift;
  std::optional<contract::EngineSolver> solver;
};
SynthesisSettings synthesis_settings_of(const contract::GenerateRequest& request);
contract::GenerateRequest lm_blueprint_of(const contract::GenerateRequest& request);
bool same_lm_blueprint(const contract::GenerateRequest& a, const contract::GenerateRequest& b);
bool same_synthesis_settings(const SynthesisSettings& a, const SynthesisSettings& b);
// Nothing when the control renders the validated Turbo recipe and the
// candidate differs only in its synthesis settings.
std::optional<std::string> check_comparison_pair(const contract::GenerateRequest& control,
                                                 const contract::GenerateRequest& candidate);

}  // namespace vorel::engine_ace
