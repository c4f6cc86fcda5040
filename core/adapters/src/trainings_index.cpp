/*
 * Fetches a signed JSON index of trainings, checks it and hands it out as a shared read-only
 * document. A request goes through an in-memory copy, then the network, then the copy on disk, and
 * both fetched and stored bytes must pass the signature check before they are parsed. The parser
 * is strict: one bad field in one entry rejects the whole document. The client's mutex is held for
 * a whole request, so the cached document and its time change together. The remaining functions
 * choose the adapter file of an entry, compute download progress and work out the base address.
 */
#include "vorel/adapters/trainings_index.hpp"

#include <cmath>

#include "vorel/adapters/offers.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::adapters {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTrainingsIndexLogTarget = "vorel_adapters::trainings_index";
// Compared with <=, so an index aged 899999 ms is still served from memory and one aged 900000 ms
// (15 minutes) is fetched again.
constexpr std::int64_t kFreshMs = 899999;
// 4 MiB. Both the parser and the disk read use it; an index of exactly this size is still parsed.
constexpr std::size_t kMaxIndexBytes = 4194304;

// Valid text is copied unchanged. Otherwise the text is rebuilt from the code points the decoder
// reports, advancing by the bytes each one took, so the result can be parsed or stored as UTF-8.
std::string lossy(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = json::decode_utf8(bytes, i);
    json::append_utf8(out, c.cp);
    i += c.size;
  }
  return out;
}

// Accepts lower-case digits only, so digests can later be compared as plain strings. A missing key
// arrives as null and fails here, which lets callers read the string right after a success.
bool hex64(const json::Value* v) {
  if (!v || !v->is_string() || v->as_string().size() != 64) return false;
  for (char c : v->as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A JSON integer below 2^53 in magnitude, or a whole float within 2^53 - 1.
bool safe_int(const json::Value* v, std::int64_t& out) {
  // On failure out keeps its old value, so callers must test the result before they use it.
  if (!v) return false;
  if (v->kind() == json::Kind::U64) {
    if (v->as_u64() >= (1ULL << 53)) return false;
    out = static_cast<std::int64_t>(v->as_u64());
    return true;
  }
  if (v->kind() == json::Kind::I64) {
    if (v->as_i64() <= -(1LL << 53)) return false;
    out = v->as_i64();
    return true;
  }
  if (v->kind() == json::Kind::F64) {
    double d = v->as_f64();
    // 3.0 passes as 3 and 3.5 fails. NaN fails the first comparison because it is unequal to
    // itself, and infinity fails the second, so the cast below only sees values that fit.
    if (std::floor(d) != d || std::fabs(d) > 9007199254740991.0) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool text(const json::Value* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

// The key must be present: an explicit null succeeds and leaves out empty, while a missing key or
// another type fails.
bool null_or_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Fills f field by field and stops at the first bad one, so f may be half filled after a failure
// and must be dropped.
bool read_file(const json::Value& v, const std::string& prefix, TrainingsIndexFile& f) {
  if (!v.is_object()) return false;
  if (!text(v.find("name"), f.name) || f.name.empty()) return false;
  // The allowed characters exclude both slashes, upper case and spaces, so a name is a single path
  // component.
  for (char c : f.name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  std::int64_t bytes = 0;
  if (!safe_int(v.find("bytes"), bytes) || bytes <= 0) return false;
  f.bytes = static_cast<std::uint64_t>(bytes);
  if (!hex64(v.find("sha256"))) return false;
  f.sha256 = v.find("sha256")->as_string();
  // The address must start with the official storage prefix, so even a correctly signed index
  // cannot point a download at another host.
  return text(v.find("url"), f.url) && f.url.starts_with(prefix);
}

// Appends to the lists in e, so it needs a fresh entry for each call; after a failure the entry is
// partly filled and the caller discards it.
bool read_entry(const json::Value& v, const std::string& prefix, TrainingsIndexEntry& e) {
  if (!v.is_object()) return false;
  // 19 characters are the prefix "tr-" plus the 16 lower-case hex digits checked next.
  if (!text(v.find("id"), e.id) || e.id.size() != 19 || !e.id.starts_with("tr-")) return false;
  for (char c : e.id.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  if (!text(v.find("name"), e.name)) return false;
  std::int64_t n = 0;
  if (!safe_int(v.find("version"), n) || n <= 0) return false;
  e.version = static_cast<std::uint64_t>(n);
  const json::Value* cats = v.find("categories");
  if (!cats || !cats->is_array()) return false;
  for (const auto& c : cats->as_array()) {
    if (!c.is_string()) return false;
    // A category name that the contract enum does not know fails the entry, and with it the whole
    // index.
    auto cat = json::enum_from_text<contract::TrainingCategory>(c.as_string());
    if (!cat) return false;
    e.categories.push_back(*cat);
  }
  const json::Value* tags = v.find("tags");
  if (!tags || !tags->is_array()) return false;
  for (const auto& t : tags->as_array()) {
    // The length is counted the way JavaScript counts a string, not in UTF-8 bytes; 48 passes and
    // 49 fails.
    if (!t.is_string() || json::js_string_length(t.as_string()) > 48) return false;
    e.tags.push_back(t.as_string());
  }
  if (!safe_int(v.find("bytes"), e.bytes)) return false;
  if (!hex64(v.find("sha256"))) return false;
  e.sha256 = v.find("sha256")->as_string();
  const json::Value* files = v.find("files");
  // An entry without files is refused, so a parsed entry has at least one.
  if (!files || !files->is_array() || files->as_array().empty()) return false;
  for (const auto& f : files->as_array()) {
    TrainingsIndexFile file;
    if (!read_file(f, prefix, file)) return false;
    e.files.push_back(std::move(file));
  }
  if (!null_or_text(v.find("previewUrl"), e.preview_url)) return false;
  if (!text(v.find("createdAt"), e.created_at) || !text(v.find("updatedAt"), e.updated_at)) return false;
  if (!safe_int(v.find("downloadCount"), e.download_count)) return false;
  if (!null_or_text(v.find("minAppVersion"), e.min_app_version)) return false;
  if (!hex64(v.find("originHash"))) return false;
  e.origin_hash = v.find("originHash")->as_string();
  return true;
}

// The cached index, or its signature, as fetched: no larger than a fetch
// admits.
std::optional<std::string> read_whole(const fs::path& p) {
  return storage::read_store_file_or_none(p, kMaxIndexBytes);
}

}  // namespace

// The mutex is created here and the fetch locks it without a null check, so a client built by
// other means must set it too. The document cache starts out empty.
std::shared_ptr<TrainingsIndexClient> new_trainings_index_client(
    fs::path data_dir, std::string base_url, std::string install_id,
    std::shared_ptr<TrainingsIndexHttp> fetcher, SignatureVerifier verifier, AdapterClock clock) {
  auto c = std::make_shared<TrainingsIndexClient>();
  c->data_dir = std::move(data_dir);
  c->base_url = std::move(base_url);
  c->install_id = std::move(install_id);
  c->fetcher = std::move(fetcher);
  c->verifier = std::move(verifier);
  c->clock = std::move(clock);
  c->cache_mutex = std::make_shared<runtime::AsyncMutex>();
  return c;
}

fs::path trainings_index_cache_dir(const fs::path& data_dir) { return data_dir / "cache" / "trainings-index"; }

std::expected<TrainingsIndexDocument, std::string> parse_trainings_index(std::string_view bytes) {
  // Checked before the text is copied and parsed, so an oversized input costs no further work.
  if (bytes.size() > kMaxIndexBytes) return std::unexpected(std::string("trainings index is oversized"));
  auto parsed = json::parse(lossy(bytes));
  if (!parsed) return std::unexpected("trainings index is not valid JSON: " + parsed.error().text());
  const json::Value* generated = parsed->find("generatedAt");
  const json::Value* schema = parsed->find("schema");
  // The schema is compared as a number, so 1 and 1.0 are both accepted.
  if (!generated || !generated->is_string() || !schema || !schema->is_number() || schema->to_double() != 1.0)
    return std::unexpected(std::string("trainings index has an unknown schema"));
  TrainingsIndexDocument doc;
  doc.generated_at = generated->as_string();
  const json::Value* trainings = parsed->find("trainings");
  if (!trainings || !trainings->is_array())
    return std::unexpected(std::string("trainings index entries are invalid"));
  // The closing slash matters: without it, a sibling path that merely begins with "trainings"
  // would match as well.
  const std::string prefix = std::string(official_trainings_storage()) + "/trainings/";
  for (const auto& v : trainings->as_array()) {
    TrainingsIndexEntry e;
    if (!read_entry(v, prefix, e)) return std::unexpected(std::string("trainings index entries are invalid"));
    doc.trainings.push_back(std::move(e));
  }
  return doc;
}

std::expected<TrainingsIndexDocument, std::string> verify_trainings_index(std::string_view bytes,
                                                                          std::string_view signature,
                                                                          const SignatureVerifier& verifier) {
  // Surrounding white space, such as the newline at the end of a signature file, is not part of
  // the signature.
  std::string_view sig = json::js_trim(signature);
  // The verifier gets the bytes exactly as received, before any UTF-8 repair or parsing. An empty
  // verifier counts as a failure, so nothing passes unchecked.
  if (!verifier || !verifier(bytes, sig))
    return std::unexpected(std::string("trainings index signature verification failed"));
  return parse_trainings_index(bytes);
}

// Returns the in-memory document while it is fresh, unless force is set. Otherwise it fetches the
// index and its signature, and after any failure there, a bad signature included, it tries the
// pair on disk. The flag in the result is false for a network document and true for one from disk.
asio::awaitable<std::expected<FetchedTrainingsIndex, AdapterError>> fetch_trainings_index(
    runtime::Runtime& rt, std::shared_ptr<TrainingsIndexClient> client, bool force) {
  auto mutex = client->cache_mutex;
  // Held across every await below, so a second caller waits and then usually finds the cache
  // filled instead of fetching again. The local mutex pointer is declared first and so outlives
  // the guard.
  auto guard = co_await mutex->lock();
  // Taken before the requests, so the age of the cached document counts from the start of the
  // fetch, not its end.
  const std::int64_t now = client->clock();
  if (client->cache && !force && now - client->cache_fetched_at <= kFreshMs) co_return *client->cache;

  std::string failure;
  auto index_op = client->fetcher->get_bytes(client->base_url + "/index.json");
  auto index = co_await std::move(index_op);
  // A placeholder error; it is never reported, because without an index the branch below uses the
  // index error instead.
  std::expected<std::string, std::string> sig = std::unexpected(std::string());
  if (index) {
    auto sig_op = client->fetcher->get_bytes(client->base_url + "/index.json.sig");
    sig = co_await std::move(sig_op);
  }
  if (!index) {
    failure = index.error();
  } else if (!sig) {
    failure = sig.error();
  } else {
    const std::string sig_text = lossy(*sig);
    auto doc = verify_trainings_index(*index, sig_text, client->verifier);
    if (doc) {
      const fs::path dir_value = trainings_index_cache_dir(client->data_dir);
      // The lambda captures pointers to avoid copying the index. They stay valid because the
      // locals live in the coroutine frame until the awaited write has finished.
      const fs::path* dir = &dir_value;
      const std::string* bytes = &*index;
      const std::string* s = &sig_text;
      auto write = [dir, bytes, s] {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return;
        storage::AtomicWriteOptions o;
        // The signature follows only after the index was written. A pair left mismatched by a
        // failed second write has to pass verification again when read back. Write errors are
        // ignored, since the document is already verified and can be returned.
        if (!storage::write_file_atomic_blocking(*dir / "index.json", *bytes, o)) return;
        (void)storage::write_file_atomic_blocking(*dir / "index.json.sig", *s, o);
      };
      co_await runtime::spawn_blocking(rt, write);
      FetchedTrainingsIndex fetched{std::make_shared<const TrainingsIndexDocument>(std::move(*doc)), false};
      client->cache = fetched;
      client->cache_fetched_at = now;
      co_return fetched;
    }
    failure = doc.error();
  }

  storage::log_warn(kTrainingsIndexLogTarget, "trainings index fetch failed, trying cache", {{"error", failure}});
  const fs::path cache_dir = trainings_index_cache_dir(client->data_dir);
  const fs::path* dir = &cache_dir;
  auto read = [dir] {
    std::optional<std::pair<std::string, std::string>> out;
    auto a = read_whole(*dir / "index.json");
    // Both files are needed; if either is missing the pair is useless and the result is empty.
    if (!a) return out;
    auto b = read_whole(*dir / "index.json.sig");
    if (!b) return out;
    out.emplace(std::move(*a), std::move(*b));
    return out;
  };
  auto cached = co_await runtime::spawn_blocking(rt, read);
  if (cached) {
    // The disk copy gets the same check as a fresh one, so a file changed on disk is held to the
    // same signature.
    auto doc = verify_trainings_index(cached->first, lossy(cached->second), client->verifier);
    if (doc) {
      FetchedTrainingsIndex fetched{std::make_shared<const TrainingsIndexDocument>(std::move(*doc)), true};
      client->cache = fetched;
      // A disk copy also starts a new freshness period, so until it ends only a forced call tries
      // the network again.
      client->cache_fetched_at = now;
      co_return fetched;
    }
  }
  // Reports the network or verification failure of the fetch, not the reason the disk copy was
  // unusable.
  co_return std::unexpected(AdapterError::unreachable(failure));
}

std::expected<ReviewedFile, std::string> select_adapter_file(const TrainingsIndexEntry& entry) {
  for (const auto& f : entry.files)
    if (f.name.size() >= 12 && f.name.ends_with(".safetensors")) return ReviewedFile{f.url, f.sha256, f.bytes};
  return std::unexpected(std::string("this training publishes no adapter file"));
}

contract::StylesDownloadProgress style_download_progress(std::string id, std::uint64_t received,
                                                         std::uint64_t total) {
  double percent =
      total == 0 ? 0.0 : std::floor(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return {std::move(id), received, total, percent};
}

std::string trainings_index_base_url(const storage::EndpointSettings& settings) {
  if (!storage::is_official_build(settings)) {
    // The environment override is ignored in official builds, and an empty value counts as unset.
    // It changes only where the index is fetched from; file addresses must still lie under the
    // official storage.
    if (auto v = storage::env_override(settings, "VOREL_TRAININGS_INDEX_BASE"); v && !v->empty()) return *v;
  }
  return std::string(official_trainings_storage()) + "/trainings";
}

}  // namespace vorel::adapters
