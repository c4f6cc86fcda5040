/*
 * Keeps cloud settings, cached model lists and older provider keys as JSON files in one directory,
 * and converts between those documents and typed values. The value readers are lenient and replace
 * what they cannot use with defaults, whereas the file layer judges a whole document as missing,
 * current, newer or damaged. With a MembersFit check, a damaged file is set aside and a newer one
 * is not overwritten; without one, any valid JSON counts as current. The store's coroutines hand
 * file work to spawn_blocking, and loads return raw JSON that still has to pass through the
 * matching reader.
 */
#include "vorel/cloud/store.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::cloud {

namespace asio = boost::asio;

namespace {

// This is 2^53 - 1, up to which a double holds every whole number exactly; larger counts and times
// are refused because they may already have been rounded.
constexpr double kMaxSafe = 9007199254740991.0;
// Far above 500 summaries of bounded texts; a larger file is damaged.
constexpr std::uint64_t kDocumentCap = 64u << 20;

// One file per provider, so saving one provider's list leaves the other's alone.
std::string models_file(CloudProviderId p) {
  return "cloud-models-" + std::string(contract::cloud_provider_text(p)) + ".json";
}

// Compares by numeric value, so 1 and 1.0 both pass while the string "1" does not.
bool is_version_one(const json::Value* v) {
  return v && v->is_number() && v->to_double() == 1.0;
}

// Negative and non-finite prices count as unknown, and negative zero becomes plain zero.
std::optional<double> price_of(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->to_double();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d == 0 ? 0.0 : d;
}

// Must agree with the modality the registry readers ask for, or freshly saved models would be
// dropped when the cache is read.
std::string_view output_modality(CloudProviderId p) {
  return p == CloudProviderId::Openrouter ? "text" : "image";
}

}  // namespace

std::vector<std::string> bounded_text_list(const json::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  const auto& a = value->as_array();
  // The limit of 24 applies to positions, not to accepted items: with 30 elements and five
  // non-strings among the first 24, at most 19 come back. Empty strings are kept, unlike in
  // bounded_text.
  for (std::size_t i = 0; i < a.size() && i < 24; ++i)
    if (a[i].is_string() && json::js_string_length(a[i].as_string()) <= 180)
      out.push_back(a[i].as_string());
  return out;
}

// Text outside 1 to max is refused whole, never shortened. Length is in UTF-16 units, so a
// character outside the basic plane counts as two.
std::optional<std::string> bounded_text(const json::Value* value, std::size_t max) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::size_t n = json::js_string_length(value->as_string());
  if (n < 1 || n > max) return std::nullopt;
  return value->as_string();
}

std::optional<std::uint64_t> safe_count(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  // Unsigned integers are compared as integers, before any conversion to double could round them.
  // A value held as I64 is refused outright.
  if (value->kind() == json::Kind::U64)
    return value->as_u64() <= 9007199254740991ull ? std::optional(value->as_u64()) : std::nullopt;
  if (value->kind() == json::Kind::I64) return std::nullopt;
  const double d = value->as_f64();
  // 4096.0 gives 4096 and 4096.5 gives nothing. These tests must precede the cast, which is
  // undefined for a double that does not fit.
  if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d > kMaxSafe) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

std::string_view provider_privacy_label(CloudProviderId provider) {
  return provider == CloudProviderId::Openrouter
             ? "No provider fallback by default; routing choice shown before use"
             : "Prompts logged; forwarded to an external image provider";
}

// The name is built from the provider's contract text, so changing that text also changes which
// secret is looked up.
std::string provider_secret_name(CloudProviderId provider) {
  return "cloud." + std::string(contract::cloud_provider_text(provider)) + ".api-key";
}

// Gives every known provider an entry and every task an explicit false, which lets readers of the
// maps rely on the keys being there.
CloudSettings default_cloud_settings() {
  CloudSettings s;
  for (CloudProviderId p : contract::kCloudProviders) {
    ProviderSettings ps;
    for (CloudTask t : contract::kCloudTasks) ps.tasks[t] = false;
    s.providers[p] = ps;
  }
  return s;
}

// Starts from the defaults and overlays what it can use, so a document of another version, a newer
// one included, yields plain defaults.
CloudSettings cloud_settings_from_value(const json::Value& value) {
  CloudSettings s = default_cloud_settings();
  if (!value.is_object() || !is_version_one(value.find("version"))) return s;
  if (const json::Value* providers = value.find("providers"); providers && providers->is_object()) {
    for (CloudProviderId p : contract::kCloudProviders) {
      const json::Value* o = providers->find(contract::cloud_provider_text(p));
      if (!o || !o->is_object()) continue;
      ProviderSettings& ps = s.providers[p];
      // A missing member or one of the wrong type counts as false, so a switch is on only when the
      // document holds a real true.
      auto is_true = [](const json::Value* v) { return v && v->is_bool() && v->as_bool(); };
      ps.enabled = is_true(o->find("enabled"));
      ps.consented = is_true(o->find("consented"));
      const json::Value* tasks = o->find("tasks");
      for (CloudTask t : contract::kCloudTasks)
        ps.tasks[t] = tasks && tasks->is_object() && ps.consented &&
                      is_true(tasks->find(contract::cloud_task_text(t)));
      ps.last_error = bounded_text(o->find("lastError"), 180);
      // A stored false is not carried over: the optional stays unset.
      if (is_true(o->find("keyReentryNotified"))) ps.key_reentry_notified = true;
    }
  }
  if (const json::Value* defaults = value.find("defaults"); defaults && defaults->is_object()) {
    for (CloudTask t : contract::kCloudTasks)
      if (auto id = bounded_text(defaults->find(contract::cloud_task_text(t)), 180))
        s.defaults[t] = *id;
  }
  return s;
}

// Uses the member names that cloud_settings_from_value and cloud_settings_members_fit look for; a
// renamed member has to change in all three. Unset optionals are left out, not written as null.
json::Value cloud_settings_to_value(const CloudSettings& s) {
  json::Object doc;
  doc.push_back("version", static_cast<unsigned>(s.version));
  json::Object providers;
  for (const auto& [id, ps] : s.providers) {
    json::Object o;
    o.push_back("enabled", ps.enabled);
    o.push_back("consented", ps.consented);
    json::Object tasks;
    for (const auto& [t, on] : ps.tasks) tasks.push_back(std::string(contract::cloud_task_text(t)), on);
    o.push_back("tasks", std::move(tasks));
    if (ps.last_error) o.push_back("lastError", *ps.last_error);
    if (ps.key_reentry_notified) o.push_back("keyReentryNotified", *ps.key_reentry_notified);
    providers.push_back(std::string(contract::cloud_provider_text(id)), std::move(o));
  }
  doc.push_back("providers", std::move(providers));
  json::Object defaults;
  for (const auto& [t, id] : s.defaults) defaults.push_back(std::string(contract::cloud_task_text(t)), id);
  doc.push_back("defaults", std::move(defaults));
  return json::Value(std::move(doc));
}

// Rebuilds a summary from the cache with the same strictness about identity as a fresh one: id,
// name, schema version, provider and output modality must fit, or the entry is dropped.
std::optional<ModelSummaryV1> stored_model_from_value(CloudProviderId provider,
                                                      const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = bounded_text(v.find("id"), 180);
  auto name = bounded_text(v.find("name"), 180);
  if (!id || !name || !is_version_one(v.find("schemaVersion"))) return std::nullopt;
  const json::Value* p = v.find("provider");
  // Guards against entries that belong to another provider, for instance in a file copied under
  // the wrong name.
  if (!p || !p->is_string() || p->as_string() != contract::cloud_provider_text(provider))
    return std::nullopt;
  ModelSummaryV1 m;
  m.provider = provider;
  m.id = *id;
  m.name = *name;
  m.input_modalities = bounded_text_list(v.find("inputModalities"));
  m.output_modalities = bounded_text_list(v.find("outputModalities"));
  if (std::find(m.output_modalities.begin(), m.output_modalities.end(), output_modality(provider)) ==
      m.output_modalities.end())
    return std::nullopt;
  if (const json::Value* price = v.find("price"); price && price->is_object()) {
    contract::ModelPriceV1 pr;
    pr.input_per_million = price_of(price->find("inputPerMillion"));
    pr.output_per_million = price_of(price->find("outputPerMillion"));
    pr.min = price_of(price->find("min"));
    pr.typical = price_of(price->find("typical"));
    pr.max = price_of(price->find("max"));
    // A price object with no usable number leaves the price unset, instead of storing one whose
    // members are all empty.
    if (pr.input_per_million || pr.output_per_million || pr.min || pr.typical || pr.max) m.price = pr;
  }
  m.context_window = safe_count(v.find("contextWindow"));
  m.max_output = safe_count(v.find("maxOutput"));
  m.supported_parameters = bounded_text_list(v.find("supportedParameters"));
  m.sizes = bounded_text_list(v.find("sizes"));
  // Taken from the code, not from the file, so a changed label also reaches models cached earlier.
  m.privacy_label = std::string(provider_privacy_label(provider));
  const auto& pr = m.price;
  m.free = pr && pr->input_per_million == 0.0 && pr->output_per_million == 0.0 && pr->min == 0.0 &&
           pr->typical == 0.0 && pr->max == 0.0;
  return m;
}

// Gives a cache only when it has a valid time and at least one usable model; otherwise the caller
// gets nothing, as if no cache existed.
std::optional<ModelCache> model_cache_from_value(CloudProviderId provider, const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* updated = value.find("updatedAt");
  if (!updated || !updated->is_number()) return std::nullopt;
  const double d = updated->to_double();
  // Written as !(d > 0) so that NaN is refused along with zero and negatives.
  if (!(d > 0) || d > kMaxSafe || d != std::trunc(d)) return std::nullopt;
  const json::Value* models = value.find("models");
  if (!models || !models->is_array()) return std::nullopt;
  ModelCache cache;
  cache.updated_at = static_cast<std::int64_t>(d);
  const auto& a = models->as_array();
  for (std::size_t i = 0; i < a.size() && i < 500; ++i)
    if (auto m = stored_model_from_value(provider, a[i])) cache.models.push_back(std::move(*m));
  if (cache.models.empty()) return std::nullopt;
  // An etag that is empty or over 256 units is dropped without losing the models.
  cache.etag = bounded_text(value.find("etag"), 256);
  return cache;
}

json::Value model_cache_to_value(const ModelCache& cache) {
  json::Object o;
  o.push_back("updatedAt", json::Value::from_i64(cache.updated_at));
  json::Array models;
  for (const auto& m : cache.models) models.push_back(contract::model_summary_to_value(m));
  o.push_back("models", std::move(models));
  if (cache.etag) o.push_back("etag", *cache.etag);
  return json::Value(std::move(o));
}

namespace {

// The walk shared by both key readers: the providers' string members of an
// acceptable length, with `accept` judging the text.
template <class F>
void walk_legacy_keys(const json::Value& value, F accept) {
  if (!value.is_object()) return;
  for (CloudProviderId p : contract::kCloudProviders) {
    const json::Value* v = value.find(contract::cloud_provider_text(p));
    if (!v || !v->is_string()) continue;
    const std::string& s = v->as_string();
    const std::size_t n = json::js_string_length(s);
    // The first test counts bytes and is just long enough for the "enc:" prefix; the upper limit
    // counts UTF-16 units.
    if (s.size() < 4 || n < 1 || n > 2048) continue;
    accept(p, s);
  }
}

}  // namespace

// Picks the stored texts with a known prefix and keeps them whole, prefix included. "enc:abc" and
// "plain:abc" are taken, while "abcdef" is left out.
LegacyProviderKeys legacy_keys_to_migrate(const json::Value& value) {
  LegacyProviderKeys keys;
  walk_legacy_keys(value, [&](CloudProviderId p, const std::string& s) {
    if (s.starts_with("enc:") || (s.size() >= 6 && s.starts_with("plain:"))) keys[p] = s;
  });
  return keys;
}

// Reports the providers whose key is stored with "enc:", a subset of what legacy_keys_to_migrate
// returns for the same document; "plain:" entries are not listed.
std::set<CloudProviderId> legacy_keys_needing_reentry(const json::Value& value) {
  std::set<CloudProviderId> out;
  walk_legacy_keys(value, [&](CloudProviderId p, const std::string& s) {
    if (s.starts_with("enc:")) out.insert(p);
  });
  return out;
}

std::string document_text(const json::Value& value) {
  return json::json_to_indented_string(value, 1);
}

namespace {

bool absent_or_bool(const json::Value* v) {
  return !v || v->is_bool();
}
bool absent_or_string(const json::Value* v) {
  return !v || v->is_string();
}
bool absent_or_object(const json::Value* v) {
  return !v || v->is_object();
}

// The whole version of a document above 1, when it is one.
std::optional<std::uint64_t> newer_version(const json::Value& document) {
  // A version such as 2 or 3.0 counts as newer. 2.5 is neither newer nor one, so document_shape
  // calls it wrong.
  const json::Value* v = document.is_object() ? document.find("version") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->to_double();
  if (!(d > 1) || d > kMaxSafe || d != std::trunc(d)) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// What a blocking look at a judged document found.
struct Judged {
  // Newer is kept apart from Damaged so that a document written under a later version is neither
  // moved away nor overwritten.
  enum class Kind { Missing, Current, Newer, Damaged } kind = Kind::Missing;
  json::Value value;          // Current, Newer
  std::uint64_t version = 0;  // Newer
};

// Returns an error only for an I/O failure, when nothing is known about the content. Other
// trouble, such as invalid UTF-8 or JSON that does not parse, is a finding of Damaged, and the
// caller decides what to do with the file.
std::expected<Judged, AssistError> judge_file(const std::filesystem::path& path, MembersFit fit) {
  auto read = storage::read_store_file(path, kDocumentCap);
  if (!read && read.error().kind == storage::StoreReadError::Kind::Io)
    return std::unexpected(AssistError::storage("could not read " + path.filename().string() +
                                                ": " + read.error().text()));
  Judged out;
  // A successful read with no content means there is no file, which is a normal first start.
  if (read && !*read) return out;
  // Set ahead of the checks so that each early return below reports damage; the kind changes once
  // the document has passed them.
  out.kind = Judged::Kind::Damaged;
  if (!read || !json::is_valid_utf8(**read)) return out;
  auto parsed = json::parse(**read);
  if (!parsed) return out;
  // Without a fit check any parsed JSON is Current. The test also keeps a null fit away from
  // document_shape, which calls it.
  switch (fit ? document_shape(*parsed, fit) : DocumentShape::Current) {
    case DocumentShape::Current:
      out.kind = Judged::Kind::Current;
      break;
    case DocumentShape::Newer:
      out.kind = Judged::Kind::Newer;
      // Holds a value here, because document_shape answers Newer only when this same function
      // found a version.
      out.version = *newer_version(*parsed);
      break;
    case DocumentShape::Wrong:
      return out;
  }
  out.value = std::move(*parsed);
  return out;
}

}  // namespace

// Tells a damaged settings document from one that merely lacks members. Absent and unknown members
// pass, but a known one of the wrong type fails, so "enabled": "yes" or "tasks": null makes the
// whole file count as damaged, though cloud_settings_from_value could read past it.
bool cloud_settings_members_fit(const json::Object& document) {
  if (const json::Value* providers = document.find("providers")) {
    if (!providers->is_object()) return false;
    for (CloudProviderId p : contract::kCloudProviders) {
      const json::Value* o = providers->find(contract::cloud_provider_text(p));
      if (!o) continue;
      if (!o->is_object()) return false;
      if (!absent_or_bool(o->find("enabled")) || !absent_or_bool(o->find("consented")) ||
          !absent_or_string(o->find("lastError")) || !absent_or_bool(o->find("keyReentryNotified")))
        return false;
      const json::Value* tasks = o->find("tasks");
      if (!absent_or_object(tasks)) return false;
      for (CloudTask t : contract::kCloudTasks)
        if (tasks && !absent_or_bool(tasks->find(contract::cloud_task_text(t)))) return false;
    }
  }
  const json::Value* defaults = document.find("defaults");
  if (!absent_or_object(defaults)) return false;
  for (CloudTask t : contract::kCloudTasks)
    if (defaults && !absent_or_string(defaults->find(contract::cloud_task_text(t)))) return false;
  return true;
}

// The version is judged before the members, since a newer document may rightly have members that
// the fit for version one would refuse.
DocumentShape document_shape(const json::Value& document, MembersFit fit) {
  if (!document.is_object()) return DocumentShape::Wrong;
  if (newer_version(document)) return DocumentShape::Newer;
  if (!is_version_one(document.find("version"))) return DocumentShape::Wrong;
  return fit(document.as_object()) ? DocumentShape::Current : DocumentShape::Wrong;
}

// A missing file and a damaged one both give an empty value, and a newer document is returned as
// it stands; the settings reader turns each of these into defaults. An I/O failure stays an error,
// so it is not mistaken for an empty store.
std::expected<json::Value, AssistError> read_json_document(const std::filesystem::path& path,
                                                           MembersFit fit) {
  auto judged = judge_file(path, fit);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (judged->kind != Judged::Kind::Damaged) return std::move(judged->value);
  // Kept for the user under a stamped name; a failed rename leaves the file
  // in place, the defaults are held, and the next write tries again.
  if (fit) (void)storage::quarantine_corrupt(path);
  return json::Value();
}

// With a fit check the file on disk is judged again right before the write, because it may have
// changed since it was loaded. A newer document refuses the write, and a damaged one must be moved
// away first so its content is not lost.
std::expected<void, AssistError> write_json_document(const std::filesystem::path& path,
                                                     const json::Value& value, bool secret,
                                                     MembersFit fit) {
  if (fit) {
    auto judged = judge_file(path, fit);
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (judged->kind == Judged::Kind::Newer)
      return std::unexpected(AssistError::storage(
          storage::newer_document_refusal(path.filename().string(), "version", judged->version)));
    if (judged->kind == Judged::Kind::Damaged) {
      // A file that has vanished in the meantime leaves nothing to preserve, so the write goes on;
      // any other failed move stops it.
      if (auto moved = storage::quarantine_corrupt(path); !moved && !moved.error().is_not_found())
        return std::unexpected(AssistError::storage(
            "could not set aside " + path.filename().string() + ": " + moved.error().text()));
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(AssistError::storage(ec.message()));
  storage::AtomicWriteOptions options{.unique = true, .sync = true};
  // Readable and writable by the owner alone, as the file holds keys.
  if (secret) options.mode = 0600;
  if (auto wrote = storage::write_file_atomic_blocking(path, document_text(value), options); !wrote)
    return std::unexpected(AssistError::storage(wrote.error().text()));
  return {};
}

// Name and value are taken by value so that they live in the coroutine frame. The lambda captures
// by reference, which holds because the frame stays suspended until the blocking work is done.
asio::awaitable<std::expected<void, AssistError>> CloudSettingsStore::write(std::string name,
                                                                            json::Value value,
                                                                            bool secret,
                                                                            MembersFit fit) {
  auto path = dir_ / name;
  std::optional<std::expected<void, AssistError>> result;
  try {
    result.emplace(co_await runtime::spawn_blocking(
        rt_, [&] { return write_json_document(path, value, secret, fit); }));
  } catch (...) {
  }
  // Still empty when the blocking call threw; the exception is turned into a storage error, so
  // callers have one kind of failure to handle.
  if (!result) co_return std::unexpected(AssistError::storage("background task failed"));
  co_return std::move(*result);
}

// Returns the raw document, not settings; cloud_settings_from_value applies the defaults and the
// consent rule.
asio::awaitable<std::expected<json::Value, AssistError>> CloudSettingsStore::load_settings() {
  auto path = dir_ / "cloud-providers.json";
  co_return co_await runtime::spawn_blocking(
      rt_, [&] { return read_json_document(path, cloud_settings_members_fit); });
}

asio::awaitable<std::expected<void, AssistError>> CloudSettingsStore::save_settings(
    CloudSettings settings) {
  std::string name = "cloud-providers.json";
  // Converted before the first suspension, so the background work sees a finished document and not
  // the settings object.
  json::Value value = cloud_settings_to_value(settings);
  co_return co_await write(std::move(name), std::move(value), false, cloud_settings_members_fit);
}

asio::awaitable<json::Value> CloudSettingsStore::load_models(CloudProviderId provider) {
  auto path = dir_ / models_file(provider);
  auto read =
      co_await runtime::spawn_blocking(rt_, [&] { return read_json_document(path, nullptr); });
  // A read failure is treated like an absent cache, since the model list can be fetched again. A
  // damaged cache also reads as empty and is left in place, because no fit check is passed.
  co_return read ? std::move(*read) : json::Value();
}

asio::awaitable<std::expected<void, AssistError>> CloudSettingsStore::save_models(
    CloudProviderId provider, ModelCache cache) {
  std::string name = models_file(provider);
  json::Value value = model_cache_to_value(cache);
  co_return co_await write(std::move(name), std::move(value), false);
}

// Passes read errors on, unlike load_models, so a caller can tell unreadable keys from absent
// ones. Unparseable content still comes back as an empty value.
asio::awaitable<std::expected<json::Value, AssistError>> CloudSettingsStore::load_legacy_keys() {
  auto path = dir_ / "cloud-provider-keys.json";
  co_return co_await runtime::spawn_blocking(rt_,
                                             [&] { return read_json_document(path, nullptr); });
}

asio::awaitable<std::expected<void, AssistError>> CloudSettingsStore::save_legacy_keys(
    LegacyProviderKeys keys) {
  std::string name = "cloud-provider-keys.json";
  json::Value value = contract::provider_text_map_to_value(keys);
  // The true marks the document as secret, which makes write_json_document restrict the file mode
  // to 0600.
  co_return co_await write(std::move(name), std::move(value), true);
}

}  // namespace vorel::cloud
