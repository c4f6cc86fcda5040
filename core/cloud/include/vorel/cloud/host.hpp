#pragma once

// The cloud host: the one object behind the cloud-providers verbs and the
// cloud side of text assist. It holds the two providers' settings, the task
// defaults and the cached model lists, loads them lazily on first use (after
// moving old keys into the credential store once per process), and answers
// every change with the providers snapshot.
//
// A change is made to a copy, saved, and held only once the save succeeded;
// a fetched model list is held even when its document cannot be written (it
// is only a cache), and a key stored in the credential store stays stored.
// Keys live only in the credential store: never in a document, an answer, an
// error text or a log line.
//
// Threading: one asynchronous state lock, taken in request order, held
// across document and credential-store work (which runs on the blocking
// pool) but never across a network exchange. Lifetime: built once per Core,
// shared by the verb handlers and text assist.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vorel/cloud/assist_error.hpp"
#include "vorel/cloud/http.hpp"
#include "vorel/cloud/store.hpp"
#include "vorel/contract/cloud_providers.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::storage {
class HttpTransport;
class SecretStore;
}  // namespace vorel::storage

namespace vorel::cloud {

using contract::CloudProvidersSnapshot;

// The providers whose adapter plugin is installed; asked afresh by every
// host operation that needs it.
using AdapterQuery = std::function<boost::asio::awaitable<std::set<CloudProviderId>>()>;
using UnixClock = UnixClockFn;

// One provider's view: status and cache state derived from the settings, the
// cached list (none: no cache), the key and the two host facts.
contract::CloudProviderView build_provider_view(CloudProviderId id, const ProviderSettings& settings,
                                                const ModelCache* cache, bool has_key,
                                                bool storage_available, bool adapter_installed,
                                                std::int64_t now);

class CloudHost {
 public:
  CloudHost(runtime::Runtime& rt, std::shared_ptr<CloudSettingsStore> store,
            std::shared_ptr<storage::SecretStore> secrets,
            std::shared_ptr<storage::HttpTransport> transport, AdapterQuery adapters,
            CloudEndpoints endpoints, UnixClock clock = {}, CloudLimits limits = {});

  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> snapshot();
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> set_enabled(
      CloudProviderId provider, bool enabled);
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> acknowledge_consent(
      CloudProviderId provider);
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> set_task(
      CloudProviderId provider, CloudTask task, bool enabled);
  // No model (or ""): the task's default is removed.
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> set_default(
      CloudTask task, std::optional<std::string> model);
  // `key` is the argument as given; it is checked and stored trimmed.
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> save_key(
      CloudProviderId provider, std::string key);
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> remove_key(
      CloudProviderId provider);
  // Fetches, maps and caches the provider's model list; records a failure
  // as the provider's lastError (cut to 180 units) and answers it.
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> fetch_model_registry(
      CloudProviderId provider);

  // OpenRouter's key once the provider is ready for `task` (installed,
  // enabled, key stored, consent and task on); a failure as a sentence of
  // the service kind ("Add a OpenRouter API key first.").
  boost::asio::awaitable<std::expected<std::string, AssistError>> openrouter_key_for(CloudTask task);

  // The verb answer: the snapshot's value with keyNeedsReentry added to
  // every provider (from the old key document, read without the lock).
  boost::asio::awaitable<std::expected<json::Value, std::string>> answer(
      CloudProvidersSnapshot snapshot);

  runtime::Runtime& rt() { return rt_; }
  const std::shared_ptr<storage::HttpTransport>& transport() const { return transport_; }
  const CloudEndpoints& endpoints() const { return endpoints_; }
  const CloudLimits& limits() const { return limits_; }

 private:
  struct State {
    std::optional<CloudSettings> settings;
    std::optional<AssistError> settings_error;  // the last failed read
    std::map<CloudProviderId, ModelCache> caches;
    bool legacy_keys_handled = false;
  };
  using Edit = std::function<std::expected<void, AssistError>(CloudSettings&)>;

  boost::asio::awaitable<void> load_state();
  boost::asio::awaitable<void> migrate_legacy_keys();
  std::expected<const CloudSettings*, AssistError> held_settings() const;
  boost::asio::awaitable<std::expected<void, AssistError>> commit(CloudSettings next);
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> build_snapshot();
  boost::asio::awaitable<std::expected<CloudProvidersSnapshot, AssistError>> change(Edit edit);
  boost::asio::awaitable<bool> store_available();
  boost::asio::awaitable<std::optional<std::string>> read_stored_key(CloudProviderId provider);
  boost::asio::awaitable<std::expected<std::string, AssistError>> resolve_provider_key(
      CloudProviderId provider);
  boost::asio::awaitable<std::expected<void, AssistError>> remove_legacy_key_entry(
      CloudProviderId provider);
  boost::asio::awaitable<std::expected<void, AssistError>> store_model_cache(
      CloudProviderId provider, ModelCache cache);
  boost::asio::awaitable<std::expected<ModelCache, AssistError>> fetch_list(
      CloudProviderId provider, std::string key, std::optional<ModelCache> cached);
  boost::asio::awaitable<AssistError> record_fetch_failure(CloudProviderId provider,
                                                           AssistError failure);

  runtime::Runtime& rt_;
  std::shared_ptr<CloudSettingsStore> store_;
  std::shared_ptr<storage::SecretStore> secrets_;
  std::shared_ptr<storage::HttpTransport> transport_;
  AdapterQuery adapters_;
  CloudEndpoints endpoints_;
  UnixClock clock_;
  CloudLimits limits_;
  runtime::AsyncMutex lock_;
  State state_;
};

}  // namespace vorel::cloud
