/*
 * Turns the cloud provider, model and chat structures into JSON values, and maps their enums to
 * wire text and, for providers and tasks, back again. The snapshot writer sits at the top: it
 * calls the provider view writer and the model summary writer for its lists, and the latter calls
 * the price writer. Enum texts double as object keys, so changing one changes both values and keys
 * in the output. An optional member without a value leaves its key out instead of writing null.
 */
#include "vorel/contract/cloud_providers.hpp"

#include "vorel/json/ecma.hpp"

namespace vorel::contract {

namespace {

json::Value text_list(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The test is on presence, not on the amount: a price of 0 is still written, so a reader can tell
// a zero price from an unknown one.
void put_price(json::Object& o, std::string_view key, const std::optional<double>& v) {
  if (v) o.push_back(std::string(key), json::js_number_to_json(*v));
}

}  // namespace

// Everything but Openrouter falls to the second text, so a further enumerator needs its own branch
// here, in cloud_provider_name and in cloud_provider_from_text.
std::string_view cloud_provider_text(CloudProviderId id) {
  return id == CloudProviderId::Openrouter ? "openrouter" : "imagerouter";
}

std::string_view cloud_provider_name(CloudProviderId id) {
  return id == CloudProviderId::Openrouter ? "OpenRouter" : "ImageRouter";
}

// The match is exact and case-sensitive. The display form "OpenRouter" from cloud_provider_name
// gives nullopt.
std::optional<CloudProviderId> cloud_provider_from_text(std::string_view text) {
  if (text == "openrouter") return CloudProviderId::Openrouter;
  if (text == "imagerouter") return CloudProviderId::Imagerouter;
  return std::nullopt;
}

std::string_view cloud_task_text(CloudTask task) {
  switch (task) {
    case CloudTask::SongIdeas:
      return "song-ideas";
    case CloudTask::LyricsAssistance:
      return "lyrics-assistance";
    case CloudTask::CoverGeneration:
      return "cover-generation";
  }
  return "";
}

std::optional<CloudTask> cloud_task_from_text(std::string_view text) {
  // Searching through cloud_task_text keeps both directions in step. A task left out of
  // kCloudTasks would still be written but could not be read back.
  for (CloudTask t : kCloudTasks)
    if (cloud_task_text(t) == text) return t;
  return std::nullopt;
}

std::string_view cloud_provider_status_text(CloudProviderStatus status) {
  // Indexed by the enum's numeric value, so the texts must stand in the order of those values, 0
  // to 6. A new status needs its text at the matching position.
  static constexpr std::string_view texts[] = {
      "disabled",      "needs-key",           "ready", "test-failed",
      "offline-cache", "adapter-unavailable", "secure-storage-unavailable"};
  return texts[static_cast<int>(status)];
}

std::string_view cloud_cache_state_text(CloudCacheState state) {
  // Position is the enum's numeric value here too, 0 to 3.
  static constexpr std::string_view texts[] = {"empty", "fresh", "stale", "offline"};
  return texts[static_cast<int>(state)];
}

json::Value model_price_to_value(const ModelPriceV1& price) {
  json::Object o;
  put_price(o, "inputPerMillion", price.input_per_million);
  put_price(o, "outputPerMillion", price.output_per_million);
  put_price(o, "min", price.min);
  put_price(o, "typical", price.typical);
  put_price(o, "max", price.max);
  return json::Value(std::move(o));
}

json::Value model_summary_to_value(const ModelSummaryV1& m) {
  json::Object o;
  o.push_back("schemaVersion", static_cast<unsigned>(m.schema_version));
  o.push_back("provider", cloud_provider_text(m.provider));
  o.push_back("id", m.id);
  o.push_back("name", m.name);
  o.push_back("inputModalities", text_list(m.input_modalities));
  o.push_back("outputModalities", text_list(m.output_modalities));
  if (m.context_window) o.push_back("contextWindow", *m.context_window);
  if (m.max_output) o.push_back("maxOutput", *m.max_output);
  o.push_back("supportedParameters", text_list(m.supported_parameters));
  o.push_back("sizes", text_list(m.sizes));
  // A price that is present but has none of its five members set comes out as an empty object,
  // which differs from the key being absent.
  if (m.price) o.push_back("price", model_price_to_value(*m.price));
  o.push_back("free", m.free);
  o.push_back("privacyLabel", m.privacy_label);
  return json::Value(std::move(o));
}

json::Value cloud_provider_view_to_value(const CloudProviderView& v) {
  json::Object o;
  o.push_back("id", cloud_provider_text(v.id));
  o.push_back("name", v.name);
  o.push_back("status", cloud_provider_status_text(v.status));
  o.push_back("enabled", v.enabled);
  o.push_back("hasKey", v.has_key);
  json::Object tasks;
  for (const auto& [task, on] : v.tasks) tasks.push_back(std::string(cloud_task_text(task)), on);
  o.push_back("tasks", std::move(tasks));
  o.push_back("consented", v.consented);
  // An empty error text counts as no error, so the key appears only with something to show.
  if (v.last_error && !v.last_error->empty()) o.push_back("lastError", *v.last_error);
  if (v.last_updated_at) o.push_back("lastUpdatedAt", json::Value::from_i64(*v.last_updated_at));
  o.push_back("cacheState", cloud_cache_state_text(v.cache_state));
  return json::Value(std::move(o));
}

json::Value cloud_providers_snapshot_to_value(const CloudProvidersSnapshot& s) {
  json::Object o;
  o.push_back("secureStorageAvailable", s.secure_storage_available);
  json::Array providers;
  for (const auto& v : s.providers) providers.push_back(cloud_provider_view_to_value(v));
  o.push_back("providers", std::move(providers));
  json::Array models;
  for (const auto& m : s.models) models.push_back(model_summary_to_value(m));
  o.push_back("models", std::move(models));
  json::Object defaults;
  for (const auto& [task, id] : s.defaults) defaults.push_back(std::string(cloud_task_text(task)), id);
  o.push_back("defaults", std::move(defaults));
  return json::Value(std::move(o));
}

json::Value chat_message_to_value(const ChatMessage& m) {
  json::Object o;
  o.push_back("role", m.role);
  o.push_back("content", m.content);
  return json::Value(std::move(o));
}

json::Value provider_text_map_to_value(const std::map<CloudProviderId, std::string>& map) {
  json::Object o;
  // The map is ordered by the enum's numeric value, so the keys come out in that order and not
  // alphabetically.
  for (const auto& [id, text] : map) o.push_back(std::string(cloud_provider_text(id)), text);
  return json::Value(std::move(o));
}

}  // namespace vorel::contract
