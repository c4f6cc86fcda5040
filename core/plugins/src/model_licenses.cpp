/*
 * Keeps a JSON file of licence acknowledgements for plugin models and works out which of a
 * manifest's notices still need one. Reads go through load_locked, which fills the cache from disk
 * on first use and remembers whether the file was unreadable or corrupt. Writes go through
 * record_acknowledgements, which merges, writes the whole document and only then replaces the
 * cache. Plugin id, model and revision together identify an acknowledgement, so a new revision has
 * to be acknowledged again.
 */
#include "vorel/plugins/model_licenses.hpp"

#include <cmath>
#include <set>

#include "vorel/json/json.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::plugins {

namespace {
// load_locked treats a file above this size as corrupt.
constexpr std::uint64_t kMaxDocumentBytes = 262144;
constexpr std::size_t kMaxEntries = 512;

// Integers and floats are both accepted, so a version stored as 1 or as 1.0 passes the same test.
// Missing and non-numeric values give nullopt.
std::optional<double> number_of(const json::Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case json::Kind::U64:
      return static_cast<double>(v->as_u64());
    case json::Kind::I64:
      return static_cast<double>(v->as_i64());
    case json::Kind::F64:
      return v->as_f64();
    default:
      return std::nullopt;
  }
}
}  // namespace

// Builds a compact JSON array such as ["p","m","r1"]. Writing the parts as JSON strings keeps
// their borders, so the pairs "a,b" + "c" and "a" + "b,c" cannot collide.
std::string model_license_key(std::string_view plugin_id, std::string_view model,
                              std::string_view revision) {
  std::string out = "[";
  json::write_string(out, plugin_id);
  out += ",";
  json::write_string(out, model);
  out += ",";
  json::write_string(out, revision);
  return out + "]";
}

json::Value acknowledgement_to_value(const ModelLicenseAcknowledgement& a) {
  json::Object o;
  o.push_back("pluginId", json::Value(a.plugin_id));
  o.push_back("model", json::Value(a.model));
  o.push_back("revision", json::Value(a.revision));
  o.push_back("spdx", json::Value(a.spdx));
  // JSON has no NaN or infinity, so such a time becomes null; load_locked skips an entry without a
  // numeric time.
  o.push_back("acknowledgedAt",
              std::isfinite(a.acknowledged_at) ? json::Value(a.acknowledged_at) : json::Value());
  return json::Value(std::move(o));
}

json::Value notice_to_value(const ModelLicenseNotice& n) {
  json::Object o;
  o.push_back("spdx", json::Value(n.spdx));
  o.push_back("model", json::Value(n.model));
  o.push_back("summary", json::Value(n.summary));
  o.push_back("termsUrl", json::Value(n.terms_url));
  o.push_back("revision", json::Value(n.revision));
  return json::Value(std::move(o));
}

// The caller must hold mutex_. The cache is set to an empty list before reading, so the failure
// paths leave it usable and a later call does not read the file again.
void ModelLicenseStore::load_locked() {
  if (cached_) return;
  cached_.emplace();
  auto read = storage::read_store_file(path_, kMaxDocumentBytes);
  if (!read) {
    // An oversized file counts as corrupt and may be replaced by a later write. Other read
    // failures are kept as text and make record_acknowledgements refuse, so a file that could not
    // be read is not overwritten.
    if (read.error().kind == storage::StoreReadError::Kind::TooLarge)
      corrupt_ = true;
    else
      read_error_ = read.error().text();
    return;
  }
  if (!*read) return;
  auto doc = json::parse(**read);
  const json::Value* list = nullptr;
  if (doc && doc->is_object()) {
    auto version = number_of(doc->as_object().find("version"));
    list = doc->as_object().find("acknowledgements");
    // Folding the failed checks into a null list lets one branch below mark bad JSON, a wrong
    // version and a missing list alike as corrupt.
    if (!version || *version != 1 || !list || !list->is_array()) list = nullptr;
  }
  if (!list) {
    corrupt_ = true;
    return;
  }
  for (const auto& e : list->as_array()) {
    // A malformed entry is skipped alone and the rest still load. Writes are built from the cache,
    // so a skipped entry is gone from the file after the next write.
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    auto str = [&](const char* k) -> const std::string* {
      auto* v = o.find(k);
      return v && v->is_string() ? &v->as_string() : nullptr;
    };
    auto at = number_of(o.find("acknowledgedAt"));
    if (!str("pluginId") || !str("model") || !str("revision") || !str("spdx") || !at) continue;
    cached_->push_back({*str("pluginId"), *str("model"), *str("revision"), *str("spdx"), *at});
  }
}

std::vector<ModelLicenseAcknowledgement> ModelLicenseStore::list_acknowledgements() {
  std::lock_guard lock(mutex_);
  load_locked();
  return *cached_;
}

// The key must come from model_license_key, since it is compared as text.
bool ModelLicenseStore::is_acknowledged(const std::string& key) {
  std::lock_guard lock(mutex_);
  load_locked();
  for (const auto& a : *cached_)
    if (model_license_key(a.plugin_id, a.model, a.revision) == key) return true;
  return false;
}

std::expected<void, std::string> ModelLicenseStore::record_acknowledgements(
    const std::vector<ModelLicenseAcknowledgement>& entries) {
  std::lock_guard lock(mutex_);
  load_locked();
  if (read_error_) return std::unexpected("could not read model-licenses.json: " + *read_error_);
  // Stored entries that share a key with a new one are dropped and the new ones appended, so
  // acknowledging again moves an entry to the end with its new time.
  std::set<std::string> keys;
  for (const auto& e : entries) keys.insert(model_license_key(e.plugin_id, e.model, e.revision));
  std::vector<ModelLicenseAcknowledgement> next;
  for (const auto& a : *cached_)
    if (!keys.contains(model_license_key(a.plugin_id, a.model, a.revision))) next.push_back(a);
  next.insert(next.end(), entries.begin(), entries.end());
  // New entries sit at the back, so the front is trimmed: of 514 entries the first 2 go and the
  // last 512 stay.
  if (next.size() > kMaxEntries) next.erase(next.begin(), next.end() - kMaxEntries);

  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The corrupt file is moved aside before the write below takes its place. If it has vanished in
  // the meantime there is nothing to keep, so that error is ignored.
  if (corrupt_) {
    auto moved = storage::quarantine_corrupt(path_);
    if (!moved && !moved.error().is_not_found()) return std::unexpected(moved.error().text());
    corrupt_ = false;
  }
  json::Array list;
  for (const auto& a : next) list.push_back(acknowledgement_to_value(a));
  json::Object doc;
  doc.push_back("version", json::Value(std::uint64_t{1}));
  doc.push_back("acknowledgements", json::Value(std::move(list)));
  std::string text = json::json_to_indented_string(json::Value(std::move(doc)), 1);
  storage::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto w = storage::write_file_atomic_blocking(path_, text, options); !w)
    return std::unexpected(w.error().text());
  // Replaced only after the write succeeded, so a failed write leaves the cached list as it was.
  cached_ = std::move(next);
  return {};
}

std::vector<ModelLicenseNotice> ModelLicenseStore::unacknowledged_notices(const PluginManifest& m) {
  std::vector<ModelLicenseNotice> out;
  if (!m.model_licenses) return out;
  for (const auto& n : *m.model_licenses)
    if (!is_acknowledged(model_license_key(m.id, n.model, n.revision))) out.push_back(n);
  return out;
}

// nullopt means nothing is outstanding; otherwise the text names the missing ones, for example "m1
// (MIT), m2 (Apache-2.0)".
std::optional<std::string> ModelLicenseStore::license_acknowledgement_required(
    const PluginManifest& m) {
  auto missing = unacknowledged_notices(m);
  if (missing.empty()) return std::nullopt;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) list += ", ";
    list += missing[i].model + " (" + missing[i].spdx + ")";
  }
  return "license-acknowledgement-required: read and acknowledge the licence for " + list +
         " before downloading";
}

std::expected<std::vector<ModelLicenseAcknowledgement>, std::string>
ModelLicenseStore::acknowledge_notices(
    const PluginManifest& m, const std::vector<std::pair<std::string, std::string>>& requests,
    double now) {
  std::vector<ModelLicenseAcknowledgement> built;
  if (m.model_licenses) {
    for (const auto& [model, revision] : requests) {
      for (const auto& n : *m.model_licenses) {
        if (n.model == model && n.revision == revision) {
          built.push_back({m.id, n.model, n.revision, n.spdx, now});
          break;
        }
      }
    }
  }
  if (!built.empty())
    if (auto r = record_acknowledgements(built); !r) return std::unexpected(r.error());
  return built;
}

}  // namespace vorel::plugins
