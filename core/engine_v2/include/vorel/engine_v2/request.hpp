#pragma once

// The gates a take passes before its recipe goes to an engine-v2 plugin:
// the request checks on its JSON form, the normalization against the
// descriptor's music.generate operation, and the recipe built from the
// normalized request. Every refusal is one English sentence.
//
// Pure functions (the seed draw uses a per-thread generator): any thread.

#include <expected>
#include <optional>
#include <string>

#include "vorel/contract/generate_request.hpp"
#include "vorel/engine_api/v2_records.hpp"
#include "vorel/json/value.hpp"

namespace vorel::engine_v2 {

using contract::GenerateRequest;
using engine_api::EngineDescriptorV2;

std::optional<std::string> check_request_basics(const json::Value& v);
std::optional<std::string> check_request_for_v2(const json::Value& v);
bool is_control_id(std::string_view text);

// "this engine does not declare music.generate" when it has none.
std::expected<const engine_api::EngineOperationV2*, std::string> require_generate_operation(
    const EngineDescriptorV2& d);

std::expected<std::optional<std::map<std::string, contract::AdvancedValue>>, std::string>
validate_advanced_values(const std::optional<std::map<std::string, contract::AdvancedValue>>& values,
                         const std::vector<engine_api::EngineAdvancedControlV2>& controls);

// The request set against the operation: profile resolved, only declared
// settings kept, seed drawn when the engine takes one; lyrics kept when the
// operation claims lyrics.
std::expected<GenerateRequest, std::string> normalize_v2_request(const GenerateRequest& request,
                                                                 const EngineDescriptorV2& d);

struct RecipeContextV2 {
  std::string provider_id;  // the engine plugin's id
  std::string plugin_version;
  std::string descriptor_hash;
  EngineDescriptorV2 descriptor;
};

// Built, shape-checked and checked against the operation; refusals begin
// "engine recipe rejected: ".
std::expected<engine_api::EngineRecipeV2, std::string> build_v2_recipe(
    const GenerateRequest& request, const RecipeContextV2& context);

// Compact text; whole fractions below 1e15 written as integers.
std::string engine_value_text(const json::Value& v);

}  // namespace vorel::engine_v2
