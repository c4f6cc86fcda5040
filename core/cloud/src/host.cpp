/*
 * Keeps the cloud providers' settings, API keys and model lists, and answers changes with a fresh
 * snapshot. Calls that use state_ take lock_ and run load_state first; load_state, held_settings,
 * commit, build_snapshot and resolve_provider_key rely on their caller holding that lock. A
 * settings change is made on a copy, saved, and only then put into state_. Keys go to the secret
 * store, not into the settings document. Fetching a model list gives up the lock while the request
 * runs and takes it again to store the list or the failure.
 */
#include "vorel/cloud/host.hpp"

#include <chrono>

#include "vorel/cloud/registry.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/storage/secret_store_async.hpp"

namespace vorel::cloud {

namespace asio = boost::asio;
using Snap = std::expected<CloudProvidersSnapshot, AssistError>;

namespace {

// One day: 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kStaleAfterMs = 86'400'000;
constexpr std::string_view kLogTarget = "vorel::cloud";

// A missing store is answered with the fixed text the other calls here use; other store errors
// keep their own text under the storage kind.
AssistError from_secret_error(const storage::SecretStoreError& e) {
  if (e.kind == storage::SecretStoreError::Kind::Unavailable)
    return AssistError::request(kSecureStorageUnavailableText);
  return AssistError::storage(e.text());
}

std::string name_of(CloudProviderId p) {
  return std::string(contract::cloud_provider_name(p));
}

// True when both sides agree: cover generation with Imagerouter gives true == true, song ideas
// with Openrouter false == false. Cover generation with Openrouter gives true == false and is
// refused.
bool provider_serves(CloudProviderId p, CloudTask t) {
  return (t == CloudTask::CoverGeneration) == (p == CloudProviderId::Imagerouter);
}

// What became of one old entry. AlreadyStored and Imported let it be dropped from the old
// document; Reentry keeps it and warns that the key must be entered again; Unusable keeps it
// without a word.
enum class Migrated { AlreadyStored, Imported, Reentry, Unusable };

// One entry of the old key document, as one blocking call. Nothing when the
// store failed (the entry then stays and nothing is noted).
std::optional<Migrated> migrate_entry(storage::SecretStore& store, CloudProviderId p,
                                      const std::string& entry) {
  const std::string name = provider_secret_name(p);
  auto has = store.has(name);
  if (!has) return std::nullopt;
  // A key already in the store wins, so an old entry cannot overwrite one saved since.
  if (*has) return Migrated::AlreadyStored;
  // The prefix is 6 characters long, so "plain:abc" hands "abc" to the check, while a bare
  // "plain:" falls through to Unusable.
  if (entry.starts_with("plain:") && entry.size() > 6) {
    // A key that the transport would refuse as a header is not stored.
    auto key = validate_api_key(std::string_view(entry).substr(6));
    if (!key) return Migrated::Unusable;
    if (!store.set(name, *key)) return std::nullopt;
    return Migrated::Imported;
  }
  // These entries are not decoded here; the user has to enter the key again.
  if (entry.starts_with("enc:")) return Migrated::Reentry;
  return Migrated::Unusable;
}

}  // namespace

// A system clock set before 1970 reads as 0, so callers do not see a negative time.
std::int64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Works out what the user sees of one provider from values passed in, with no access to the host.
// The status names the first obstacle in the order storage, adapter, enabled switch, key, last
// error, age of the cache. cache_state is judged apart from it, so a disabled provider can still
// show a fresh cache.
contract::CloudProviderView build_provider_view(CloudProviderId id, const ProviderSettings& s,
                                                const ModelCache* cache, bool has_key,
                                                bool storage_available, bool adapter_installed,
                                                std::int64_t now) {
  using S = contract::CloudProviderStatus;
  contract::CloudProviderView v;
  v.id = id;
  v.name = name_of(id);
  v.enabled = s.enabled;
  v.has_key = has_key;
  v.tasks = s.tasks;
  v.consented = s.consented;
  // An empty error text counts as no error.
  const bool has_error = s.last_error && !s.last_error->empty();
  if (has_error) v.last_error = s.last_error;
  // Exactly one day is not yet stale: a list stored at 1000 turns stale at 86401001, not at
  // 86401000. A stored time ahead of the clock gives a negative age and counts as not stale.
  const bool stale = cache && now - cache->updated_at > kStaleAfterMs;
  if (cache) v.last_updated_at = cache->updated_at;
  if (!storage_available) {
    v.status = S::SecureStorageUnavailable;
  } else if (!adapter_installed) {
    v.status = S::AdapterUnavailable;
  } else if (!s.enabled) {
    v.status = S::Disabled;
  } else if (!has_key) {
    v.status = S::NeedsKey;
  } else if (has_error) {
    // After a failure an older list is still usable, hence OfflineCache; with no list there is
    // only the failed test to report.
    v.status = cache ? S::OfflineCache : S::TestFailed;
  } else if (cache && stale) {
    v.status = S::OfflineCache;
  } else {
    // A provider with no cached list is Ready too; cache_state then says Empty.
    v.status = S::Ready;
  }
  v.cache_state = !cache       ? contract::CloudCacheState::Empty
                  : has_error  ? contract::CloudCacheState::Offline
                  : stale      ? contract::CloudCacheState::Stale
                               : contract::CloudCacheState::Fresh;
  return v;
}

// Reads nothing yet: settings, caches and old keys are loaded by load_state on first use. An empty
// clock falls back to now_unix_ms.
CloudHost::CloudHost(runtime::Runtime& rt, std::shared_ptr<CloudSettingsStore> store,
                     std::shared_ptr<storage::SecretStore> secrets,
                     std::shared_ptr<storage::HttpTransport> transport, AdapterQuery adapters,
                     CloudEndpoints endpoints, UnixClock clock, CloudLimits limits)
    : rt_(rt),
      store_(std::move(store)),
      secrets_(std::move(secrets)),
      transport_(std::move(transport)),
      adapters_(std::move(adapters)),
      endpoints_(std::move(endpoints)),
      clock_(clock ? std::move(clock) : UnixClock(now_unix_ms)),
      limits_(limits) {}

// An exception from the check counts as an unavailable store, so callers have one case to handle.
asio::awaitable<bool> CloudHost::store_available() {
  // By reference: g++ 12 destroys an owning closure inside a co_await twice.
  storage::SecretStore* secrets = secrets_.get();
  try {
    co_return co_await runtime::spawn_blocking(rt_, [&] { return secrets->is_available(); });
  } catch (...) {
  }
  co_return false;
}

// No stored key and a failed read both give nothing, so callers cannot tell them apart; those that
// must name a missing store ask store_available themselves.
asio::awaitable<std::optional<std::string>> CloudHost::read_stored_key(CloudProviderId p) {
  const std::string name = provider_secret_name(p);
  // The closure holds the name by reference. That works because the name lives in this coroutine's
  // frame until the awaited call is done.
  std::function<std::expected<std::optional<std::string>, storage::SecretStoreError>(
      storage::SecretStore&)>
      call = [&name](storage::SecretStore& s) { return s.get(name); };
  auto got = co_await storage::run_secret_store_call<std::optional<std::string>>(rt_, secrets_,
                                                                                 std::move(call));
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Moves the keys of the old document into the secret store, then records which ones must be
// entered again. Failures do not reach the caller: what could not be moved stays in the old
// document for a later start.
asio::awaitable<void> CloudHost::migrate_legacy_keys() {
  auto doc = co_await store_->load_legacy_keys();
  if (!doc) co_return;  // unreadable: left alone, never rewritten
  LegacyProviderKeys keys = legacy_keys_to_migrate(*doc);
  bool removed = false;
  std::vector<CloudProviderId> reentry;
  for (CloudProviderId p : contract::kCloudProviders) {
    auto it = keys.find(p);
    if (it == keys.end()) continue;
    const std::string entry = it->second;
    std::optional<Migrated> outcome;
    // An exception leaves the outcome empty, which the next test treats like a failed store: the
    // entry stays.
    try {
      storage::SecretStore* secrets = secrets_.get();
      outcome = co_await runtime::spawn_blocking(
          rt_, [&] { return migrate_entry(*secrets, p, entry); });
    } catch (...) {
    }
    if (!outcome) continue;
    // The entry is given up only once the store is known to hold a key for this provider.
    if (*outcome == Migrated::AlreadyStored || *outcome == Migrated::Imported) {
      keys.erase(p);
      removed = true;
    } else if (*outcome == Migrated::Reentry) {
      reentry.push_back(p);
    }
  }
  // Written once after the loop, and only if something was dropped. If the write fails, the
  // entries are still in the file, and the next start finds them AlreadyStored and drops them
  // then.
  if (removed) {
    auto saved = co_await store_->save_legacy_keys(keys);
    if (!saved)
      storage::log_warn(kLogTarget, "could not rewrite the old cloud provider keys file",
                        {{"error", saved.error().text()}});
  }
  if (reentry.empty()) co_return;
  auto loaded = co_await store_->load_settings();
  if (!loaded) co_return;  // unreadable settings: noted again on a later start
  CloudSettings settings = cloud_settings_from_value(*loaded);
  bool changed = false;
  for (CloudProviderId p : reentry) {
    auto& ps = settings.providers[p];
    // The flag is kept in the settings document, so the warning is logged once and not at each
    // start. If the save below fails, it comes again next time.
    if (ps.key_reentry_notified.value_or(false)) continue;
    storage::log_warn(kLogTarget, "the saved cloud provider key must be entered again",
                      {{"provider", contract::cloud_provider_text(p)}});
    ps.key_reentry_notified = true;
    changed = true;
  }
  if (!changed) co_return;
  auto saved = co_await store_->save_settings(settings);
  if (!saved)
    storage::log_warn(kLogTarget, "could not record the cloud provider key re-entry",
                      {{"error", saved.error().text()}});
}

// Fills whatever part of state_ is still missing, so calling it before each operation costs little
// once all is loaded. The caller must hold lock_.
asio::awaitable<void> CloudHost::load_state() {
  // Comes before the settings are read because the migration may write its re-entry flag into the
  // same document. With the order reversed, state_ would lack the flag and the next commit would
  // wipe it from the file.
  if (!state_.legacy_keys_handled) {
    co_await migrate_legacy_keys();
    state_.legacy_keys_handled = true;
  }
  if (!state_.settings) {
    auto loaded = co_await store_->load_settings();
    if (loaded) {
      state_.settings = cloud_settings_from_value(*loaded);
      state_.settings_error.reset();
    } else {
      // The settings stay unset, so the next call reads the file again, and a success then clears
      // this error.
      state_.settings_error = loaded.error();
    }
  }
  for (CloudProviderId p : contract::kCloudProviders) {
    // Only a list that was found is remembered; a provider without one has its file looked up
    // again on the next call.
    if (state_.caches.contains(p)) continue;
    auto value = co_await store_->load_models(p);
    if (auto cache = model_cache_from_value(p, value)) state_.caches[p] = std::move(*cache);
  }
}

// The pointer leads into state_ and is good until commit replaces the settings, so callers copy
// what they want to change. The last case is reached when load_state has not run.
std::expected<const CloudSettings*, AssistError> CloudHost::held_settings() const {
  if (state_.settings) return &*state_.settings;
  if (state_.settings_error) return std::unexpected(*state_.settings_error);
  return std::unexpected(AssistError::request(kSettingsBeforeLoadText));
}

// Saves first and changes state_ only afterwards, so a failed write leaves memory and file in
// agreement on the old settings.
asio::awaitable<std::expected<void, AssistError>> CloudHost::commit(CloudSettings next) {
  auto saved = co_await store_->save_settings(next);
  if (!saved) co_return std::unexpected(saved.error());
  state_.settings = std::move(next);
  co_return std::expected<void, AssistError>();
}

// Expects lock_ to be held and load_state to have run. Keys are read only to learn whether there
// is one; the text does not enter the snapshot.
asio::awaitable<Snap> CloudHost::build_snapshot() {
  const bool available = co_await store_available();
  const std::set<CloudProviderId> installed = co_await adapters_();
  CloudProvidersSnapshot snap;
  for (CloudProviderId p : contract::kCloudProviders) {
    const std::optional<std::string> key = co_await read_stored_key(p);
    const bool has_key = key.has_value();
    const std::int64_t now = clock_();
    auto settings = held_settings();
    if (!settings) co_return std::unexpected(settings.error());
    auto cache = state_.caches.find(p);
    // Looking up with at() relies on the settings holding an entry for both providers, as they do
    // after any read; a missing one would throw.
    snap.providers.push_back(build_provider_view(
        p, (*settings)->providers.at(p), cache == state_.caches.end() ? nullptr : &cache->second,
        has_key, available, installed.contains(p), now));
  }
  snap.secure_storage_available = co_await store_available();
  for (const auto& [p, cache] : state_.caches)
    snap.models.insert(snap.models.end(), cache.models.begin(), cache.models.end());
  // Used without a test because the loop above has already returned if the settings were not
  // there.
  snap.defaults = (*held_settings())->defaults;
  co_return snap;
}

asio::awaitable<Snap> CloudHost::snapshot() {
  auto guard = co_await lock_.lock();
  co_await load_state();
  co_return co_await build_snapshot();
}

// The path shared by the plain settings changes: lock, load, edit a copy, save, answer. An edit
// that refuses has touched only the copy, so neither state_ nor the file changes. The edit runs
// under the lock and must not wait or call back into the host.
asio::awaitable<Snap> CloudHost::change(Edit edit) {
  auto guard = co_await lock_.lock();
  co_await load_state();
  auto held = held_settings();
  if (!held) co_return std::unexpected(held.error());
  CloudSettings next = **held;
  if (auto edited = edit(next); !edited) co_return std::unexpected(edited.error());
  if (auto saved = co_await commit(std::move(next)); !saved) co_return std::unexpected(saved.error());
  co_return co_await build_snapshot();
}

// Looks at neither key nor adapter: a provider can be enabled before it has them, and its status
// then names what is missing.
asio::awaitable<Snap> CloudHost::set_enabled(CloudProviderId provider, bool enabled) {
  Edit edit = [provider, enabled](CloudSettings& s) -> std::expected<void, AssistError> {
    s.providers[provider].enabled = enabled;
    return {};
  };
  co_return co_await change(std::move(edit));
}

// Turns no task on by itself; set_task and openrouter_key_for are what test for consent.
asio::awaitable<Snap> CloudHost::acknowledge_consent(CloudProviderId provider) {
  Edit edit = [provider](CloudSettings& s) -> std::expected<void, AssistError> {
    s.providers[provider].consented = true;
    return {};
  };
  co_return co_await change(std::move(edit));
}

asio::awaitable<Snap> CloudHost::set_task(CloudProviderId provider, CloudTask task, bool enabled) {
  Edit edit = [provider, task, enabled](CloudSettings& s) -> std::expected<void, AssistError> {
        if (!provider_serves(provider, task))
          return std::unexpected(
              AssistError::request(name_of(provider) + " does not provide this capability"));
        auto& ps = s.providers[provider];
        // Only turning a task on needs consent; turning it off is possible without.
        if (enabled && !ps.consented)
          return std::unexpected(AssistError::request(
              "read and acknowledge the cloud privacy disclosure before enabling a capability"));
        ps.tasks[task] = enabled;
        return {};
      };
  co_return co_await change(std::move(edit));
}

// Sets or clears the model a task starts with. The model must be in a cached list, come from the
// provider that serves the task and have the matching output, so a text model is refused for
// covers.
asio::awaitable<Snap> CloudHost::set_default(CloudTask task, std::optional<std::string> model) {
  const auto* caches = &state_.caches;  // read under the lock, inside change()
  Edit edit = [task, model, caches](CloudSettings& s) -> std::expected<void, AssistError> {
    // No model and an empty name both clear the default, and this works with no list cached.
    if (!model || model->empty()) {
      s.defaults.erase(task);
      return {};
    }
    // Points into the cached lists, which stay put because the lock is held for the whole edit.
    const ModelSummaryV1* found = nullptr;
    for (const auto& [p, cache] : *caches) {
      for (const auto& m : cache.models)
        if (m.id == *model) {
          found = &m;
          break;
        }
      if (found) break;
    }
    if (!found) return std::unexpected(AssistError::request("select a model from the cached registry"));
    const bool cover = task == CloudTask::CoverGeneration;
    // Cover generation needs an Imagerouter model with "image" output; the other tasks need an
    // Openrouter model with "text" output.
    const CloudProviderId needed = cover ? CloudProviderId::Imagerouter : CloudProviderId::Openrouter;
    if (found->provider != needed)
      return std::unexpected(
          AssistError::request("select a " + name_of(needed) + " model for this default"));
    const auto& outs = found->output_modalities;
    if (std::find(outs.begin(), outs.end(), cover ? "image" : "text") == outs.end())
      return std::unexpected(AssistError::request(cover ? "cover default must be an image model"
                                                        : "idea and lyrics defaults must be text models"));
    s.defaults[task] = *model;
    return {};
  };
  co_return co_await change(std::move(edit));
}

// Keeps an old key from coming back: after remove_key the secret store is empty, so a "plain:"
// entry left in the old document would be imported again at the next start. An unreadable document
// counts as done and is left alone.
asio::awaitable<std::expected<void, AssistError>> CloudHost::remove_legacy_key_entry(
    CloudProviderId provider) {
  auto doc = co_await store_->load_legacy_keys();
  if (!doc) co_return std::expected<void, AssistError>();  // never rewritten after a failed read
  LegacyProviderKeys keys = legacy_keys_to_migrate(*doc);
  // With no entry for this provider the file is not written at all.
  if (!keys.erase(provider)) co_return std::expected<void, AssistError>();
  co_return co_await store_->save_legacy_keys(std::move(keys));
}

// The order matters: what can refuse the call (settings, storage, the key's form) is tested before
// the secret store is touched. If a later step fails the error is answered, but the key stays
// stored.
asio::awaitable<Snap> CloudHost::save_key(CloudProviderId provider, std::string key) {
  auto guard = co_await lock_.lock();
  co_await load_state();
  auto held = held_settings();
  if (!held) co_return std::unexpected(held.error());
  if (!co_await store_available())
    co_return std::unexpected(AssistError::request(kSecureStorageUnavailableText));
  auto checked = validate_api_key(key);
  if (!checked) co_return std::unexpected(checked.error());
  const std::string name = provider_secret_name(provider);
  // What gets stored is the checked form, not the text as passed in. Like the name, it must live
  // until the store call is done, since the closure refers to both.
  const std::string value = std::move(*checked);
  std::function<std::expected<void, storage::SecretStoreError>(storage::SecretStore&)> call =
      [&name, &value](storage::SecretStore& s) { return s.set(name, value); };
  auto stored = co_await storage::run_secret_store_call<void>(rt_, secrets_, std::move(call));
  if (!stored) co_return std::unexpected(from_secret_error(stored.error()));
  if (auto removed = co_await remove_legacy_key_entry(provider); !removed)
    co_return std::unexpected(removed.error());
  // Taken without a test: the settings were found above and the lock has been held since.
  CloudSettings next = **held_settings();
  // The old error belonged to the former key; left in place, it would keep the status at
  // TestFailed or OfflineCache.
  next.providers[provider].last_error.reset();
  next.providers[provider].key_reentry_notified.reset();
  if (auto saved = co_await commit(std::move(next)); !saved) co_return std::unexpected(saved.error());
  co_return co_await build_snapshot();
}

// Deletes the stored key and then the old document's entry. The enabled switch, consent, tasks and
// cached models are kept, so an enabled provider goes back to NeedsKey.
asio::awaitable<Snap> CloudHost::remove_key(CloudProviderId provider) {
  auto guard = co_await lock_.lock();
  co_await load_state();
  auto held = held_settings();
  if (!held) co_return std::unexpected(held.error());
  const std::string name = provider_secret_name(provider);
  std::function<std::expected<void, storage::SecretStoreError>(storage::SecretStore&)> call =
      [&name](storage::SecretStore& s) { return s.delete_secret(name); };
  auto deleted = co_await storage::run_secret_store_call<void>(rt_, secrets_, std::move(call));
  // The Secret Service client reports a missing service as a store error;
  // asked afterwards, the store tells that it is not there at all.
  if (!deleted && deleted.error().kind != storage::SecretStoreError::Kind::Unavailable &&
      !co_await store_available())
    co_return std::unexpected(AssistError::request(kSecureStorageUnavailableText));
  if (!deleted) co_return std::unexpected(from_secret_error(deleted.error()));
  if (auto removed = co_await remove_legacy_key_entry(provider); !removed)
    co_return std::unexpected(removed.error());
  CloudSettings next = **held_settings();
  next.providers[provider].last_error.reset();
  next.providers[provider].key_reentry_notified.reset();
  if (auto saved = co_await commit(std::move(next)); !saved) co_return std::unexpected(saved.error());
  co_return co_await build_snapshot();
}

// Expects lock_ to be held, because it loads and reads state_. The first obstacle decides the
// text: with the adapter missing and the provider disabled, the answer is that the adapter is not
// installed.
asio::awaitable<std::expected<std::string, AssistError>> CloudHost::resolve_provider_key(
    CloudProviderId provider) {
  co_await load_state();
  if (!co_await store_available())
    co_return std::unexpected(AssistError::request(kSecureStorageUnavailableText));
  const std::set<CloudProviderId> installed = co_await adapters_();
  if (!installed.contains(provider))
    co_return std::unexpected(AssistError::request(name_of(provider) + " adapter is not installed"));
  auto held = held_settings();
  if (!held) co_return std::unexpected(held.error());
  if (!(*held)->providers.at(provider).enabled)
    co_return std::unexpected(AssistError::request(name_of(provider) + " is disabled"));
  auto key = co_await read_stored_key(provider);
  // A failed read ends here too, since read_stored_key gives nothing for it.
  if (!key || key->empty())
    co_return std::unexpected(AssistError::request("add a " + name_of(provider) + " API key first"));
  co_return std::move(*key);
}

// Takes the lock itself, so the caller must not hold it. A successful store also clears the
// provider's last error.
asio::awaitable<std::expected<void, AssistError>> CloudHost::store_model_cache(CloudProviderId provider,
                                                                              ModelCache cache) {
  auto guard = co_await lock_.lock();
  co_await load_state();
  // Set before the file is written, so the new list can be used in this run even if the save
  // fails; that failure is still answered.
  state_.caches[provider] = cache;
  if (auto saved = co_await store_->save_models(provider, std::move(cache)); !saved)
    co_return std::unexpected(saved.error());
  auto held = held_settings();
  if (!held) co_return std::unexpected(held.error());
  CloudSettings next = **held;
  next.providers[provider].last_error.reset();
  co_return co_await commit(std::move(next));
}

// Puts the failure into the settings, where the next snapshot finds it, and returns the error to
// answer with: the failure itself or, if the settings could not be read or saved, that error
// instead.
asio::awaitable<AssistError> CloudHost::record_fetch_failure(CloudProviderId provider,
                                                             AssistError failure) {
  auto guard = co_await lock_.lock();
  co_await load_state();
  auto held = held_settings();
  if (!held) co_return held.error();
  CloudSettings next = **held;
  // The stored text is cut to 180 UTF-16 units; the caller still gets the failure in full.
  next.providers[provider].last_error = std::string(json::js_truncate(failure.text(), 180));
  if (auto saved = co_await commit(std::move(next)); !saved) co_return saved.error();
  co_return failure;
}

// Runs without the lock, so it takes key and cached list by value and leaves state_ alone. It
// answers either a list ready to be stored or an error with a short fixed text or the HTTP status.
asio::awaitable<std::expected<ModelCache, AssistError>> CloudHost::fetch_list(
    CloudProviderId provider, std::string key, std::optional<ModelCache> cached) {
  auto fail = [](std::string text) { return std::unexpected(AssistError::request(std::move(text))); };
  const auto& base = provider == CloudProviderId::Openrouter ? endpoints_.openrouter
                                                             : endpoints_.imagerouter;
  // A refused API base override: nothing is sent, so the key stays here.
  if (!base) co_return fail("fetch failed");
  storage::HttpRequest request;
  request.url = *base + std::string(model_list_path(provider));
  request.headers.emplace_back("Authorization", "Bearer " + key);
  request.headers.emplace_back("Accept", "application/json");
  // Sent only with a cached list at hand, so that a 304 answer has something to stand for.
  if (cached && cached->etag && !cached->etag->empty())
    request.headers.emplace_back("If-None-Match", *cached->etag);
  auto options = storage::presets::cloud_assist(limits_.list_timeout, limits_.list_max_bytes);
  auto response = co_await storage::fetch_bounded(transport_, std::move(options), std::move(request));
  if (!response) {
    switch (response.error().kind) {
      case storage::HttpError::Kind::TooLarge:
        co_return fail("model response exceeds size limit");
      case storage::HttpError::Kind::TimedOut:
        co_return fail("This operation was aborted");
      default:
        co_return fail("fetch failed");
    }
  }
  const std::uint16_t status = response->status;
  // An answer reached through a redirect is refused even when its status is 200. Of the 3xx codes
  // only 304 goes on.
  if (response->redirected || (status >= 300 && status <= 399 && status != 304))
    co_return fail("fetch failed");
  // The list is unchanged: models and etag stay, and only the time is renewed, which makes the
  // cache fresh again. A 304 without a cached list ends as a plain status error below.
  if (status == 304 && cached) {
    cached->updated_at = clock_();
    co_return std::move(*cached);
  }
  if (status >= 200 && status <= 299) {
    std::optional<json::Value> parsed;
    // Checked before parsing, so bytes that are not UTF-8 end as invalid model data.
    if (json::is_valid_utf8(response->body))
      if (auto p = json::parse(response->body)) parsed = std::move(*p);
    if (!parsed) co_return fail("provider returned invalid model data");
    ModelCache entry;
    entry.models = registry_models_from_answer(provider, *parsed);
    // An empty result counts as a failure, so it cannot replace a good cached list.
    if (entry.models.empty()) co_return fail("provider returned no usable models");
    // A tag over 256 units is dropped and the list kept; the next fetch then sends no
    // If-None-Match and gets the whole list.
    if (auto etag = storage::response_header_get(*response, "etag");
        etag && !etag->empty() && json::js_string_length(*etag) <= 256)
      entry.etag = *etag;
    entry.updated_at = clock_();
    co_return entry;
  }
  // A 401 reads "401 Unauthorized". The text ends up in last_error and so in the settings file,
  // hence the pass through redact_key.
  std::string text = std::to_string(status) + " " + std::string(storage::http_reason_phrase(status));
  co_return fail(redact_key(text, key));
}

// Works in three steps: read key and cached list under the lock, fetch without it, store the
// result under the lock again. A slow server therefore does not hold up other calls, but settings
// may change in between; the storing steps start from the settings held at that time.
asio::awaitable<Snap> CloudHost::fetch_model_registry(CloudProviderId provider) {
  std::optional<ModelCache> cached;
  std::expected<std::string, AssistError> key;
  {
    auto guard = co_await lock_.lock();
    key = co_await resolve_provider_key(provider);
    if (key)
      if (auto it = state_.caches.find(provider); it != state_.caches.end()) cached = it->second;
  }
  std::optional<AssistError> failure;
  // A refused key, such as for a disabled provider, is recorded as the last error just like a
  // failed request.
  if (!key) {
    failure = key.error();
  } else {
    auto fetched = co_await fetch_list(provider, std::move(*key), std::move(cached));
    if (!fetched) {
      failure = fetched.error();
    } else {
      auto stored = co_await store_model_cache(provider, std::move(*fetched));
      if (!stored) failure = stored.error();
    }
  }
  if (failure) {
    AssistError answered = co_await record_fetch_failure(provider, std::move(*failure));
    co_return std::unexpected(std::move(answered));
  }
  // No guard is held here, since snapshot takes the lock itself.
  co_return co_await snapshot();
}

// Gives out the key only if the provider is ready and the user has consented and turned this task
// on. Unlike a refresh, a refusal here is not recorded as the last error.
asio::awaitable<std::expected<std::string, AssistError>> CloudHost::openrouter_key_for(CloudTask task) {
  std::expected<std::string, AssistError> key;
  {
    auto guard = co_await lock_.lock();
    key = co_await resolve_provider_key(CloudProviderId::Openrouter);
    if (key) {
      auto held = held_settings();
      if (!held) {
        key = std::unexpected(held.error());
      } else {
        const auto& ps = (*held)->providers.at(CloudProviderId::Openrouter);
        auto on = ps.tasks.find(task);
        if (!ps.consented || on == ps.tasks.end() || !on->second)
          key = std::unexpected(AssistError::request(
              "turn on this OpenRouter capability in Settings, Cloud providers"));
      }
    }
  }
  // Turned into the service kind, because TextAssistService::generate passes such texts on and
  // replaces the others with a general one.
  if (!key) co_return std::unexpected(AssistError::service(to_sentence(key.error().text())));
  co_return key;
}

// Adds to the snapshot's JSON what the snapshot type does not carry: whether a key from the old
// document has to be entered again. If that document cannot be read, no provider is flagged.
asio::awaitable<std::expected<json::Value, std::string>> CloudHost::answer(
    CloudProvidersSnapshot snapshot) {
  auto doc = co_await store_->load_legacy_keys();
  const std::set<CloudProviderId> reentry =
      doc ? legacy_keys_needing_reentry(*doc) : std::set<CloudProviderId>{};
  json::Value value = contract::cloud_providers_snapshot_to_value(snapshot);
  if (json::Value* providers = value.find("providers"); providers && providers->is_array()) {
    for (json::Value& element : providers->as_array()) {
      if (!element.is_object()) continue;
      const json::Value* id = element.find("id");
      const json::Value* has_key = element.find("hasKey");
      const std::string id_text = id && id->is_string() ? id->as_string() : std::string();
      const bool key_stored = has_key && has_key->is_bool() && has_key->as_bool();
      const auto parsed = contract::cloud_provider_from_text(id_text);
      // A key stored since outweighs the old entry, so the flag goes false after save_key. An id
      // that is no known provider gets false too.
      element.as_object().insert("keyNeedsReentry",
                                 !key_stored && parsed && reentry.contains(*parsed));
    }
  }
  co_return value;
}

}  // namespace vorel::cloud
