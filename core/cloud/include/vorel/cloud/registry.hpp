#pragma once

// The providers' model lists turned into summaries (the list adapters), and
// the rule that tells which installed plugin is a provider's adapter. Pure
// functions, any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "vorel/contract/cloud_providers.hpp"
#include "vorel/json/value.hpp"

namespace vorel::cloud {

// Exactly kind "cloud-provider", provider "openrouter" and id
// "tq.vorel.cloud.openrouter" (or the same for imagerouter); else nothing.
std::optional<contract::CloudProviderId> cloud_adapter_of_plugin(std::string_view plugin_id,
                                                                 std::string_view kind,
                                                                 std::optional<std::string_view> provider);

std::optional<contract::ModelSummaryV1> openrouter_model_from_value(const json::Value& entry);
std::optional<contract::ModelSummaryV1> imagerouter_model_from_value(const json::Value& entry);
// The entries (the answer itself when an array, else its "data" array), the
// first 500 mapped by the provider's adapter, in order.
std::vector<contract::ModelSummaryV1> registry_models_from_answer(contract::CloudProviderId provider,
                                                                  const json::Value& answer);

// "/api/v1/models" or "/v1/models?output_modalities=image&limit=500".
std::string_view model_list_path(contract::CloudProviderId provider);

}  // namespace vorel::cloud
