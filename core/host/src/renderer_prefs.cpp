/*
 * Keeps a fixed set of renderer preferences in one JSON document and serves them through a get and
 * a set verb. Both load the file afresh in a blocking task while holding the store's lock, so
 * nothing is cached between calls. A set checks its arguments, loads, compares, changes and writes
 * the document, then answers with the same sorted view that get returns. A file that does not
 * decode is set aside and treated as empty, while one with a newer schema can be read but not
 * changed.
 */
#include "vorel/host/renderer_prefs.hpp"

#include <algorithm>
#include <array>

#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::host {

namespace {

// The keys a set accepts. Reading does not filter by this list, so other string values found in
// the file still show up in the view.
constexpr std::array<std::string_view, 3> kKeys = {"vorel.display.v1", "vorel.skin",
                                                   "vorel.skin.overrides"};
// Far above three values at their limit; a larger file is damaged.
constexpr std::uint64_t kDocumentCap = 16u << 20;

// Both members must be present, since `set` and `write_document` use them without checking that
// they were found.
json::Object empty_document() {
  json::Object o;
  o.push_back("schemaVersion", 1);
  o.push_back("values", json::Object{});
  return o;
}

// The document in its canonical member order (schemaVersion, values, the
// others as read), or nothing when it does not decode. A repeated kept key,
// also inside `values`, keeps its last value at its first place; a second
// schemaVersion or values refuses the document.
std::optional<json::Object> decode_document(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The plain parse has already merged repeated keys, so a second parse that keeps them is needed
  // to count duplicates. Only top-level members are counted.
  json::ParseOptions keep;
  keep.keep_duplicate_keys = true;
  auto raw = json::parse(text, keep);
  if (!raw) return std::nullopt;
  int versions = 0, value_maps = 0;
  for (const auto& m : raw->as_object().members()) {
    versions += m.key == "schemaVersion";
    value_maps += m.key == "values";
  }
  if (versions > 1 || value_maps > 1) return std::nullopt;
  const json::Object& o = parsed->as_object();
  const json::Value* version = o.find("schemaVersion");
  // Negative, fractional and text versions fail the kind test; the accepted range is 0 to
  // 4294967295.
  if (!version || version->kind() != json::Kind::U64 || version->as_u64() > 0xFFFFFFFFull)
    return std::nullopt;
  const json::Value* values = o.find("values");
  if (values && !values->is_object()) return std::nullopt;
  json::Object doc;
  doc.push_back("schemaVersion", *version);
  // A document without `values` is accepted and given an empty map, so callers can rely on the
  // member.
  doc.push_back("values", values ? *values : json::Value(json::Object{}));
  // Unknown members are carried along, so rewriting the file does not lose them.
  for (const auto& m : o.members())
    if (m.key != "schemaVersion" && m.key != "values") doc.push_back(m.key, m.value);
  return doc;
}

struct Loaded {
  json::Object document;
  // Whether a file still sits at the path. `set` uses it to decide if an unchanged value needs a
  // write anyway.
  bool file_exists = false;
};

// Blocking: reads, and sets an undecodable file aside.
std::expected<Loaded, std::string> load_document(const std::filesystem::path& path) {
  auto read = storage::read_store_file(path, kDocumentCap);
  // Only I/O errors end the load. Any other read error falls through with no document and is
  // handled like undecodable content.
  if (!read && read.error().kind == storage::StoreReadError::Kind::Io)
    return std::unexpected("could not read renderer-prefs.json: " + read.error().text());
  // A successful read that holds no text means there is no file yet.
  if (read && !*read) return Loaded{empty_document(), false};
  std::optional<json::Object> doc;
  if (read) doc = decode_document(**read);
  if (doc) return Loaded{std::move(*doc), true};
  // Kept for the user under a stamped name; a failed rename leaves it in
  // place and the next write replaces it.
  auto moved = storage::quarantine_corrupt(path);
  // If the rename failed, the damaged file is still in place and `file_exists` must be true.
  return Loaded{empty_document(), !moved};
}

// Changes the caller's document too: its version becomes 1, which raises a 0. Versions above 1
// must be refused beforehand, as `set` does, or they would be lowered.
std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                json::Object& doc) {
  *doc.find("schemaVersion") = json::Value(1);
  std::string text = json::json_to_indented_string(json::Value(doc), 2) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("could not write renderer-prefs.json: " + ec.message());
  auto wrote = storage::write_file_atomic_blocking(
      path, text, storage::AtomicWriteOptions{.unique = true, .sync = true});
  if (!wrote) return std::unexpected("could not write renderer-prefs.json: " + wrote.error().text());
  return {};
}

// Removes `key`, moving the last member into its place.
void swap_remove(json::Object& values, std::string_view key) {
  auto& members = values.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    // The test avoids moving the last member onto itself. Removing `a` from a, b, c leaves c, b;
    // an absent key changes nothing.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

}  // namespace

// No result means accepted. An absent size stands for a removal and skips the length test; a value
// of exactly the maximum passes. The length is in bytes, not characters.
std::optional<std::string> check_renderer_pref(std::string_view key,
                                               std::optional<std::size_t> value_bytes) {
  if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
    return "unknown renderer preference: " + std::string(key);
  if (value_bytes && *value_bytes > kRendererPrefMaxBytes)
    return "renderer preference value is too long (" + std::to_string(*value_bytes) +
           " bytes, max " + std::to_string(kRendererPrefMaxBytes) + ")";
  return std::nullopt;
}

// Values that are not strings are left out of the view but stay in the document. Sorting by key
// hides the member order in the file, which a removal can change. The pointers refer into
// `document`, so it must not change before the copy.
json::Value renderer_prefs_view(const json::Object& document) {
  std::vector<const json::Member*> strings;
  if (const json::Value* values = document.find("values"); values && values->is_object())
    for (const auto& m : values->as_object().members())
      if (m.value.is_string()) strings.push_back(&m);
  std::stable_sort(strings.begin(), strings.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  json::Object view;
  for (const auto* m : strings) view.insert(m->key, m->value);
  return json::Value(std::move(view));
}

boost::asio::awaitable<server::VerbResult> RendererPrefsStore::get() {
  // Reading needs the lock as well, because loading may rename a damaged file and must not run in
  // the middle of a set.
  auto guard = co_await lock_.lock();
  // The task gets its own copy of the path and so does not depend on the store object.
  auto path = path_;
  auto loaded_task = runtime::spawn_blocking(rt_, [path] { return load_document(path); });
  auto loaded = co_await std::move(loaded_task);
  guard.unlock();
  if (!loaded) co_return server::verb_err(std::move(loaded.error()));
  co_return server::verb_ok(renderer_prefs_view(loaded->document));
}

boost::asio::awaitable<server::VerbResult> RendererPrefsStore::set(json::Value key,
                                                                   json::Value value) {
  // Argument checks come before the lock, so a refused call does not wait or touch the file.
  if (!key.is_string()) co_return server::verb_err("renderer preference key must be a string");
  if (!value.is_null() && !value.is_string())
    co_return server::verb_err("renderer preference value must be a string or null");
  std::optional<std::size_t> bytes;
  if (value.is_string()) bytes = value.as_string().size();
  if (auto refused = check_renderer_pref(key.as_string(), bytes))
    co_return server::verb_err(std::move(*refused));

  // Covers load, change and write together. Otherwise two sets could read the same document, and
  // the later write would drop the earlier change.
  auto guard = co_await lock_.lock();
  auto path = path_;
  auto outcome_task = runtime::spawn_blocking(
      rt_, [path, key = key.as_string(), value]() -> server::VerbResult {
        auto loaded = load_document(path);
        if (!loaded) return server::verb_err(std::move(loaded.error()));
        json::Object& doc = loaded->document;
        const json::Value& version = *doc.find("schemaVersion");
        // Refused even when the value would not change, since writing would stamp version 1 over a
        // newer layout.
        if (version.as_u64() > 1)
          return server::verb_err(storage::newer_document_refusal(
              "renderer-prefs.json", "schemaVersion", version.as_u64()));
        json::Object& values = doc.find("values")->as_object();
        const json::Value* stored = values.find(key);
        // Removing an absent key, or storing an equal string, counts as unchanged.
        bool unchanged = value.is_null() ? stored == nullptr
                                         : stored != nullptr && *stored == value;
        // With no file present an unchanged value is still written, so a null for an absent key
        // creates the file with an empty map.
        if (unchanged && loaded->file_exists) return server::verb_ok(renderer_prefs_view(doc));
        if (value.is_null()) {
          swap_remove(values, key);
        } else {
          values.insert(key, value);
        }
        if (auto wrote = write_document(path, doc); !wrote)
          return server::verb_err(std::move(wrote.error()));
        return server::verb_ok(renderer_prefs_view(doc));
      });
  auto outcome = co_await std::move(outcome_task);
  co_return outcome;
}

std::expected<void, std::string> register_renderer_prefs_verbs(
    VerbRegistrar& verbs, runtime::Runtime& rt, const std::filesystem::path& default_data_dir) {
  // One store serves both verbs, because the lock only orders calls made on the same object. The
  // handlers keep it alive.
  auto store = std::make_shared<RendererPrefsStore>(rt, default_data_dir / "renderer-prefs.json");
  if (auto r = verbs.add("renderer-prefs:get",
                         [store](server::CallContext, json::Array) { return store->get(); });
      !r)
    return r;
  return verbs.add("renderer-prefs:set", [store](server::CallContext, json::Array args) {
    return store->set(server::arg_at(args, 0), server::arg_at(args, 1));
  });
}

}  // namespace vorel::host
