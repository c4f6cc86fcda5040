/*
 * Maps provider plugins to built-in adapters and turns the providers' model lists into common
 * model summaries. An answer goes through registry_models_from_answer, which hands its entries to
 * the reader for the given provider; both readers start from model_head and then add prices,
 * limits and labels. An entry without a usable id or the needed output modality is dropped, while
 * a bad optional member just stays unset. The text, list and count limits come from the store's
 * helpers, so a summary built here meets the same bounds when it is read back from the cache.
 */
#include "vorel/cloud/registry.hpp"

#include <algorithm>
#include <cmath>

#include "vorel/cloud/store.hpp"
#include "vorel/json/ecma.hpp"

namespace vorel::cloud {

namespace {

using contract::CloudProviderId;

std::optional<double> valid_price(std::optional<double> d) {
  // Rejects NaN and the infinities too, which matters because per_token_price passes on the result
  // of a string conversion.
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  // Turns negative zero into plain zero, since -0.0 passes the test for negatives above.
  return *d == 0 ? 0.0 : *d;
}

// A number, or a string of at most 40 UTF-16 units read as ECMAScript
// ToNumber ("" is 0).
std::optional<double> per_token_price(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return valid_price(v->to_double());
  if (v->is_string() && json::js_string_length(v->as_string()) <= 40)
    return valid_price(json::js_string_to_number(v->as_string()));
  return std::nullopt;
}

// Unlike per_token_price, a price given as a string such as "0.04" is not accepted here.
std::optional<double> plain_price(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return valid_price(v->to_double());
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::optional<CloudProviderId> cloud_adapter_of_plugin(std::string_view plugin_id,
                                                       std::string_view kind,
                                                       std::optional<std::string_view> provider) {
  // The provider must be known to be present before it is dereferenced below. Kind, provider and
  // plugin id have to agree: the openrouter provider with the imagerouter plugin id matches
  // neither pair and gives no adapter.
  if (kind != "cloud-provider" || !provider) return std::nullopt;
  if (*provider == "openrouter" && plugin_id == "tq.vorel.cloud.openrouter")
    return CloudProviderId::Openrouter;
  if (*provider == "imagerouter" && plugin_id == "tq.vorel.cloud.imagerouter")
    return CloudProviderId::Imagerouter;
  return std::nullopt;
}

namespace {

// What both registries' entries share: an id, and an architecture whose
// output modalities include `output`; anything else is skipped.
std::optional<contract::ModelSummaryV1> model_head(const json::Value& e, CloudProviderId provider,
                                                   std::string_view output) {
  if (!e.is_object()) return std::nullopt;
  auto id = bounded_text(e.find("id"), 180);
  const json::Value* arch = e.find("architecture");
  if (!id || !arch || !arch->is_object()) return std::nullopt;
  const json::Value* out = arch->find("output_modalities");
  if (!out || !out->is_array()) return std::nullopt;
  contract::ModelSummaryV1 m;
  m.provider = provider;
  m.id = *id;
  // The test for the wanted modality runs on the bounded list, so a modality placed after the
  // first 24 elements does not count.
  m.output_modalities = bounded_text_list(out);
  if (!contains(m.output_modalities, output)) return std::nullopt;
  m.input_modalities = bounded_text_list(arch->find("input_modalities"));
  return m;
}

}  // namespace

std::optional<contract::ModelSummaryV1> openrouter_model_from_value(const json::Value& e) {
  auto head = model_head(e, CloudProviderId::Openrouter, "text");
  if (!head) return std::nullopt;
  // A reference into head, so the members set below are already in place when head is returned.
  contract::ModelSummaryV1& m = *head;
  if (const json::Value* pricing = e.find("pricing"); pricing && pricing->is_object()) {
    auto prompt = per_token_price(pricing->find("prompt"));
    auto completion = per_token_price(pricing->find("completion"));
    // One known price is enough to record a price, and the other side stays unset. Prices arrive
    // per token and are kept per million: "0.000002" becomes about 2.
    if (prompt || completion) {
      contract::ModelPriceV1 p;
      if (prompt) p.input_per_million = *prompt * 1'000'000;
      if (completion) p.output_per_million = *completion * 1'000'000;
      m.price = p;
    }
    // Both prices must be present and zero; a missing one means unknown, not free.
    m.free = prompt && completion && *prompt == 0 && *completion == 0;
  }
  // Falls back to the id, which model_head has already bounded to 1 to 180 units. The name is
  // therefore never empty, as stored_model_from_value demands when the cache is read.
  m.name = bounded_text(e.find("name"), 180).value_or(m.id);
  m.context_window = safe_count(e.find("context_length"));
  if (const json::Value* top = e.find("top_provider"); top && top->is_object())
    m.max_output = safe_count(top->find("max_completion_tokens"));
  m.supported_parameters = bounded_text_list(e.find("supported_parameters"));
  m.privacy_label = std::string(provider_privacy_label(CloudProviderId::Openrouter));
  return head;
}

std::optional<contract::ModelSummaryV1> imagerouter_model_from_value(const json::Value& e) {
  auto head = model_head(e, CloudProviderId::Imagerouter, "image");
  if (!head) return std::nullopt;
  contract::ModelSummaryV1& m = *head;
  if (const json::Value* pricing = e.find("pricing"); pricing && pricing->is_object()) {
    // These prices are kept as given, with no scaling to a million, and the registry's "average"
    // becomes typical.
    contract::ModelPriceV1 p;
    p.min = plain_price(pricing->find("min"));
    p.typical = plain_price(pricing->find("average"));
    p.max = plain_price(pricing->find("max"));
    if (p.min || p.typical || p.max) m.price = p;
    // An empty optional does not equal 0.0, so a model with min 0 and max 0 but no average is not
    // marked free.
    m.free = p.min == 0.0 && p.typical == 0.0 && p.max == 0.0;
  }
  m.name = m.id;
  m.context_window = safe_count(e.find("context_length"));
  m.supported_parameters = bounded_text_list(e.find("supported_parameters"));
  if (const json::Value* params = e.find("parameters"); params && params->is_object())
    m.sizes = bounded_text_list(params->find("size"));
  m.privacy_label = std::string(provider_privacy_label(CloudProviderId::Imagerouter));
  return head;
}

// Accepts either a bare array or an object holding the array under "data"; an answer with neither
// gives an empty list, not an error.
std::vector<contract::ModelSummaryV1> registry_models_from_answer(CloudProviderId provider,
                                                                  const json::Value& answer) {
  const json::Array* entries = nullptr;
  if (answer.is_array()) {
    entries = &answer.as_array();
  } else if (const json::Value* data = answer.find("data"); data && data->is_array()) {
    entries = &data->as_array();
  }
  std::vector<contract::ModelSummaryV1> out;
  if (!entries) return out;
  // The cap counts entries looked at, not entries kept: if 20 of the first 500 are skipped, the
  // result has 480 models even when more follow.
  for (std::size_t i = 0; i < entries->size() && i < 500; ++i) {
    auto m = provider == CloudProviderId::Openrouter ? openrouter_model_from_value((*entries)[i])
                                                     : imagerouter_model_from_value((*entries)[i]);
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// The image path asks for the modality that imagerouter_model_from_value requires, and its limit
// of 500 equals the cap in registry_models_from_answer; keep these in step.
std::string_view model_list_path(CloudProviderId provider) {
  return provider == CloudProviderId::Openrouter ? "/api/v1/models"
                                                 : "/v1/models?output_modalities=image&limit=500";
}

}  // namespace vorel::cloud
