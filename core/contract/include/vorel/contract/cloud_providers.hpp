#pragma once

// The cloud side of text assist as the page sees it: provider and task ids,
// a provider's status, one model's summary and price, a provider's view, the
// providers snapshot, and a chat message. Writers build the value form; the
// stored documents are that value written one space per level
// (json_to_indented_string(v, 1)). Optional members marked "left out" are
// skipped with their key; prices go through the shared number rule.
//
// Plain values; pure functions, any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/enums.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

using CloudProviderId = json::CloudProviderId;
using CloudCacheState = json::CloudCacheState;

inline constexpr CloudProviderId kCloudProviders[] = {CloudProviderId::Openrouter,
                                                      CloudProviderId::Imagerouter};

enum class CloudTask : std::uint8_t { SongIdeas, LyricsAssistance, CoverGeneration };
inline constexpr CloudTask kCloudTasks[] = {CloudTask::SongIdeas, CloudTask::LyricsAssistance,
                                            CloudTask::CoverGeneration};

enum class CloudProviderStatus : std::uint8_t {
  Disabled,
  NeedsKey,
  Ready,
  TestFailed,
  OfflineCache,
  AdapterUnavailable,
  SecureStorageUnavailable,
};

// "openrouter" / "imagerouter".
std::string_view cloud_provider_text(CloudProviderId id);
// "OpenRouter" / "ImageRouter".
std::string_view cloud_provider_name(CloudProviderId id);
std::optional<CloudProviderId> cloud_provider_from_text(std::string_view text);
// "song-ideas", "lyrics-assistance", "cover-generation".
std::string_view cloud_task_text(CloudTask task);
std::optional<CloudTask> cloud_task_from_text(std::string_view text);
std::string_view cloud_provider_status_text(CloudProviderStatus status);
std::string_view cloud_cache_state_text(CloudCacheState state);

struct ModelPriceV1 {
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> min;
  std::optional<double> typical;
  std::optional<double> max;
};

struct ModelSummaryV1 {
  std::uint8_t schema_version = 1;
  CloudProviderId provider = CloudProviderId::Openrouter;
  std::string id;
  std::string name;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output;
  std::vector<std::string> supported_parameters;
  std::vector<std::string> sizes;
  std::optional<ModelPriceV1> price;
  bool free = false;
  std::string privacy_label;
};

struct CloudProviderView {
  CloudProviderId id = CloudProviderId::Openrouter;
  std::string name;
  CloudProviderStatus status = CloudProviderStatus::Disabled;
  bool enabled = false;
  bool has_key = false;
  std::map<CloudTask, bool> tasks;  // declaration order
  bool consented = false;
  std::optional<std::string> last_error;  // left out when absent or empty
  std::optional<std::int64_t> last_updated_at;
  CloudCacheState cache_state = CloudCacheState::Empty;
};

struct CloudProvidersSnapshot {
  bool secure_storage_available = false;
  std::vector<CloudProviderView> providers;
  std::vector<ModelSummaryV1> models;
  std::map<CloudTask, std::string> defaults;
};

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

json::Value model_price_to_value(const ModelPriceV1& price);
json::Value model_summary_to_value(const ModelSummaryV1& model);
json::Value cloud_provider_view_to_value(const CloudProviderView& view);
json::Value cloud_providers_snapshot_to_value(const CloudProvidersSnapshot& snapshot);
json::Value chat_message_to_value(const ChatMessage& message);
// The provider-keyed text map, in provider order.
json::Value provider_text_map_to_value(const std::map<CloudProviderId, std::string>& map);

}  // namespace vorel::contract
