#pragma once

// The cloud documents in the Core's data folder: "cloud-providers.json"
// (provider settings and task defaults), "cloud-models-<provider>.json" (one
// cached model list each) and "cloud-provider-keys.json" (keys an earlier
// version kept, read for the migration only), and the readers that turn a
// loaded value into records. Documents are JSON indented one space per
// level, no final line feed, replaced atomically and synced; the key
// document is written with mode 0600.
//
// Reading: a settings document that does not parse, or whose version or a
// known member has the wrong form (`[]`, "enabled": "yes"), is set aside as
// "cloud-providers.json.corrupt-<UTC stamp>" and reads as null (defaults);
// one of a newer version reads as defaults and stays as it is. Any other
// read failure of the settings or key document is an error ("could not read
// <name>: <system text>", storage kind) and leaves the file alone. A model
// cache that cannot be read or parsed is simply no cache.
//
// Writing the settings looks at the file first: a newer version is never
// rewritten (the write fails with "cloud-providers.json is from a newer Vorel
// (version <n>); not rewritten"), a damaged one is set aside before anything
// is written (the write fails when it cannot be), and an unreadable one is
// left alone (the write fails with the read error).
//
// Threading: file work runs on the runtime's blocking pool; the store has no
// lock and no state beyond its folder (the cloud host serialises writes).
// Lifetime: one per Core, shared with the cloud host.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "vorel/cloud/assist_error.hpp"
#include "vorel/contract/cloud_providers.hpp"
#include "vorel/json/value.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::cloud {

using contract::CloudProviderId;
using contract::CloudTask;
using contract::ModelSummaryV1;

struct ProviderSettings {
  bool enabled = false;
  bool consented = false;
  std::map<CloudTask, bool> tasks;  // all three after any read
  std::optional<std::string> last_error;
  std::optional<bool> key_reentry_notified;
  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

struct CloudSettings {
  std::uint8_t version = 1;
  std::map<CloudProviderId, ProviderSettings> providers;  // both, always
  std::map<CloudTask, std::string> defaults;
  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

struct ModelCache {
  std::int64_t updated_at = 0;
  std::vector<ModelSummaryV1> models;
  std::optional<std::string> etag;
};

using LegacyProviderKeys = std::map<CloudProviderId, std::string>;

CloudSettings default_cloud_settings();
CloudSettings cloud_settings_from_value(const json::Value& value);
json::Value cloud_settings_to_value(const CloudSettings& settings);
std::optional<ModelCache> model_cache_from_value(CloudProviderId provider, const json::Value& value);
json::Value model_cache_to_value(const ModelCache& cache);
std::optional<ModelSummaryV1> stored_model_from_value(CloudProviderId provider,
                                                      const json::Value& value);
LegacyProviderKeys legacy_keys_to_migrate(const json::Value& value);
std::set<CloudProviderId> legacy_keys_needing_reentry(const json::Value& value);

// The first 24 elements of an array that are strings of at most 180 UTF-16
// units (the empty string included); anything else gives an empty list.
std::vector<std::string> bounded_text_list(const json::Value* value);
// A string of 1 to `max` UTF-16 units.
std::optional<std::string> bounded_text(const json::Value* value, std::size_t max);
// A finite, non-negative whole number up to 2^53 - 1.
std::optional<std::uint64_t> safe_count(const json::Value* value);

// The fixed privacy label of every model of a provider.
std::string_view provider_privacy_label(CloudProviderId provider);
// "cloud.openrouter.api-key", "cloud.imagerouter.api-key".
std::string provider_secret_name(CloudProviderId provider);

// The document text: indented one space per level, no final line feed.
std::string document_text(const json::Value& value);

// How a parsed settings document stands against the form this program
// writes (version 1).
enum class DocumentShape : std::uint8_t {
  Current,  // version 1, every known member present of its JSON type
  Newer,    // a whole version above 1: kept, read as defaults, not rewritten
  Wrong,    // anything else: set aside
};
// Whether the known members of a version 1 object that are present have
// their JSON types (unknown members are ignored).
using MembersFit = bool (*)(const json::Object& document);
bool cloud_settings_members_fit(const json::Object& document);
DocumentShape document_shape(const json::Value& document, MembersFit fit);

class CloudSettingsStore {
 public:
  CloudSettingsStore(runtime::Runtime& rt, std::filesystem::path data_dir)
      : rt_(rt), dir_(std::move(data_dir)) {}

  boost::asio::awaitable<std::expected<json::Value, AssistError>> load_settings();
  boost::asio::awaitable<std::expected<void, AssistError>> save_settings(CloudSettings settings);
  boost::asio::awaitable<json::Value> load_models(CloudProviderId provider);
  boost::asio::awaitable<std::expected<void, AssistError>> save_models(CloudProviderId provider,
                                                                      ModelCache cache);
  boost::asio::awaitable<std::expected<json::Value, AssistError>> load_legacy_keys();
  boost::asio::awaitable<std::expected<void, AssistError>> save_legacy_keys(LegacyProviderKeys keys);

  const std::filesystem::path& data_dir() const { return dir_; }

 private:
  boost::asio::awaitable<std::expected<void, AssistError>> write(std::string name,
                                                                 json::Value value, bool secret,
                                                                 MembersFit fit = nullptr);

  runtime::Runtime& rt_;
  std::filesystem::path dir_;
};

// Blocking: reads `path` as one JSON value. Missing: null. Unparsable (or
// BOM-led, or two values): null. With `fit`, such a document, and one whose
// shape is Wrong, is set aside first (a failed set-aside leaves it in place,
// for the next write to retry); a Newer one is given as it is. Any other read
// failure: "could not read <file name>: <text>" (storage).
std::expected<json::Value, AssistError> read_json_document(const std::filesystem::path& path,
                                                           MembersFit fit);
// Blocking: creates the folder, then writes the text atomically and synced;
// any failure is the storage kind with the system's text. With `fit`, the
// file in place is judged first as the header says.
std::expected<void, AssistError> write_json_document(const std::filesystem::path& path,
                                                     const json::Value& value, bool secret,
                                                     MembersFit fit = nullptr);

}  // namespace vorel::cloud
