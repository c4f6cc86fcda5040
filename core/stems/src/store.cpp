/*
 * Keeps stem jobs and settings in memory and saves them together as one JSON document. A load has
 * to succeed before changes are accepted; until then each change is answered with the reason. Two
 * locks share the work: mu_ guards the fields and is not held across a co_await, while write_lock_
 * spans the file access, so loads and saves run one at a time. A save renders the whole state as
 * text and hands it to the blocking pool, which writes it atomically.
 */
#include "vorel/stems/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::stems {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoreLogTarget = "vorel_core::stems::store";

// When refusal is set the file could not be read, and the empty jobs and settings say nothing
// about its content.
struct Loaded {
  std::vector<json::Value> jobs;
  json::Value settings;
  std::optional<std::string> refusal;
};

// Precise to the second, so two calls can give the same text; set_aside adds a counter for that
// case.
std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Moves the unreadable document aside without replacing an earlier one.
void set_aside(const fs::path& path) {
  const std::string base = path.string() + ".corrupt-" + utc_stamp();
  for (int i = 0; i < 1000; ++i) {
    std::string target = i == 0 ? base : base + "-" + std::to_string(i);
    // RENAME_NOREPLACE leaves the test for an existing target to the kernel, in one step with the
    // rename. The first try uses the plain name, the second ends in -1.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    // Only a name already taken is worth another number; a different error ends the attempt.
    if (errno != EEXIST) return;
  }
}

// A read error becomes a refusal and leaves the file in place. A text that does not parse, or
// whose version or jobs do not fit, is set aside and gives an empty result without a refusal, so
// the store can go on.
Loaded load_blocking(const fs::path& path) {
  Loaded out;
  auto read = storage::read_store_file(path, kMaxStemStoreBytes);
  if (!read) {
    out.refusal = read.error().as_io().text();
    return out;
  }
  // No text and no error is an empty store, not a refusal, so the first save can create the file.
  if (!read->has_value()) return out;
  const std::string& text = **read;
  std::optional<json::Value> doc;
  if (json::is_valid_utf8(text)) {
    if (auto parsed = json::parse(text)) doc = std::move(*parsed);
  }
  const json::Value* version = doc && doc->is_object() ? doc->find("version") : nullptr;
  const json::Value* jobs = doc && doc->is_object() ? doc->find("jobs") : nullptr;
  if (!version || !version->is_number() || version->to_double() != 1.0 || !jobs ||
      !jobs->is_array()) {
    set_aside(path);
    return out;
  }
  const json::Array& all = jobs->as_array();
  // Newer jobs stand at the end, so the front is dropped: with a limit of 200 and 203 jobs,
  // reading starts at index 3.
  std::size_t from = all.size() > kMaxStoredStemJobs ? all.size() - kMaxStoredStemJobs : 0;
  for (std::size_t i = from; i < all.size(); ++i) out.jobs.push_back(all[i]);
  if (const json::Value* s = doc->find("settings")) out.settings = *s;
  return out;
}

}  // namespace

// Lays the job's present members over the object it was stored as. A known key the job no longer
// has is erased, one it still has is overwritten in place, a new one goes to the end, and an
// unknown key stays where it was.
json::Value ordered_stem_job_to_value(json::Value base, const contract::StemJob& job) {
  json::Value wire = contract::serialize_stem_job_as_wire(job);
  if (!base.is_object()) base = json::Value(json::Object{});
  json::Object& o = base.as_object();
  for (std::string_view k : contract::kJobWireKeys)
    if (!wire.find(k)) o.erase(k);
  for (const json::Member& m : wire.as_object().members()) {
    if (json::Value* v = o.find(m.key)) {
      *v = m.value;
    } else {
      o.insert(m.key, m.value);
    }
  }
  return base;
}

StemJobStore::StemJobStore(runtime::Runtime& rt, fs::path path) : rt_(rt), path_(std::move(path)) {}

// Gives true when this call did the loading and false when the store was loaded already. A refusal
// leaves loaded_ false, so the next call reads the file again.
asio::awaitable<std::expected<bool, std::string>> StemJobStore::load() {
  {
    std::lock_guard lk(mu_);
    if (loaded_) co_return false;
  }
  auto guard = co_await write_lock_.lock();
  {
    std::lock_guard lk(mu_);
    if (loaded_) co_return false;  // another caller finished first
  }
  const fs::path* p = &path_;
  // The pointer into this store stays good while the coroutine waits, provided the store outlives
  // the call.
  Loaded loaded = co_await runtime::spawn_blocking(rt_, [p] { return load_blocking(*p); });
  if (loaded.refusal) {
    std::string error = "could not read " + path_.filename().string() + ": " + *loaded.refusal;
    std::lock_guard lk(mu_);
    // Logged once per distinct failure: callers read again on every use.
    if (read_error_ != error)
      storage::log_warn(kStoreLogTarget, "stem store could not be read; changes will not be saved",
                        {{"error", error}});
    read_error_ = error;
    co_return std::unexpected(std::move(error));
  }
  std::vector<Entry> entries;
  for (json::Value& v : loaded.jobs) {
    if (!v.is_object()) continue;
    auto job = contract::decode_stem_job(v);
    if (!job) continue;
    // Both forms are kept: the decoded job answers queries, and the object carries unknown members
    // into the next save.
    entries.push_back(Entry{std::move(v), std::move(*job)});
  }
  // Jobs, settings and the flag change under one lock, so a reader sees the store either before
  // the load or complete.
  std::lock_guard lk(mu_);
  entries_ = std::move(entries);
  settings_ = contract::read_stem_settings_wire(&loaded.settings);
  read_error_.reset();
  loaded_ = true;
  co_return true;
}

// The caller holds mu_. The fixed text is for a store on which no load has failed or succeeded
// yet.
std::optional<std::string> StemJobStore::refusal_locked() const {
  if (loaded_) return std::nullopt;
  return read_error_ ? read_error_ : std::optional<std::string>("stem store was not loaded");
}

std::vector<contract::StemJob> StemJobStore::list_stored_stem_jobs() const {
  std::lock_guard lk(mu_);
  std::vector<contract::StemJob> out;
  for (const Entry& e : entries_) out.push_back(e.job);
  return out;
}

// Searched from the back because an upsert moves its job to the end, so the first hit is the
// track's latest change.
std::optional<contract::StemJob> StemJobStore::latest_stored_stem_job(
    std::string_view track_id) const {
  std::lock_guard lk(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->job.view.track_id == track_id) return it->job;
  return std::nullopt;
}

contract::StemSettings StemJobStore::stored_stem_settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

asio::awaitable<std::expected<void, std::string>> StemJobStore::set_stem_settings(
    json::Value patch) {
  auto p = contract::parse_stem_settings_patch(patch);
  // Held across the save: no other save can write the change before this
  // one knows whether it stays.
  auto guard = co_await write_lock_.lock();
  contract::StemSettings before;
  {
    std::lock_guard lk(mu_);
    if (auto refusal = refusal_locked()) co_return std::unexpected(std::move(*refusal));
    before = settings_;
    contract::apply_stem_settings_patch(settings_, p);
  }
  // Not save_stem_store, which would ask for write_lock_ while this coroutine already holds it.
  auto saved = co_await save_locked();
  if (!saved) {
    std::lock_guard lk(mu_);
    settings_ = std::move(before);
  }
  co_return saved;
}

asio::awaitable<std::expected<void, std::string>> StemJobStore::upsert_stored_stem_job(
    contract::StemJob job) {
  {
    std::lock_guard lk(mu_);
    if (auto refusal = refusal_locked()) co_return std::unexpected(std::move(*refusal));
    json::Value base{json::Object{}};
    // The old object has to be copied before the erase below, or its unknown members and their
    // order would be lost. A new id starts from an empty object.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->job.view.id == job.view.id) {
        base = it->object;
        break;
      }
    }
    std::erase_if(entries_, [&](const Entry& e) { return e.job.view.id == job.view.id; });
    json::Value refreshed = ordered_stem_job_to_value(std::move(base), job);
    // A changed job moves to the end, so the trim below drops the jobs that have gone longest
    // without a change.
    entries_.push_back(Entry{std::move(refreshed), std::move(job)});
    while (entries_.size() > kMaxStoredStemJobs) entries_.erase(entries_.begin());
  }
  co_return co_await save_stem_store();
}

asio::awaitable<std::expected<void, std::string>> StemJobStore::drop_track_jobs(
    std::string track_id) {
  {
    std::lock_guard lk(mu_);
    if (auto refusal = refusal_locked()) co_return std::unexpected(std::move(*refusal));
    std::erase_if(entries_, [&](const Entry& e) { return e.job.view.track_id == track_id; });
  }
  co_return co_await save_stem_store();
}

// Takes mu_ itself, so it must be called without that lock.
std::string StemJobStore::stem_store_document_text() const {
  std::lock_guard lk(mu_);
  json::Object o;
  o.insert("version", json::Value(1));
  o.insert("settings", contract::write_stem_settings_wire(settings_));
  json::Array jobs;
  for (const Entry& e : entries_) jobs.push_back(e.object);
  o.insert("jobs", json::Value(std::move(jobs)));
  return json::json_to_indented_string(json::Value(std::move(o)), 2);
}

asio::awaitable<std::expected<void, std::string>> StemJobStore::save_stem_store() {
  auto guard = co_await write_lock_.lock();
  co_return co_await save_locked();
}

// The caller holds write_lock_. Checking for a refusal first keeps the empty list of an unloaded
// store from overwriting a file that could not be read.
asio::awaitable<std::expected<void, std::string>> StemJobStore::save_locked() {
  std::optional<std::string> refusal;
  {
    std::lock_guard lk(mu_);
    refusal = refusal_locked();
  }
  if (refusal) co_return std::unexpected(*refusal);
  std::string text = stem_store_document_text();
  // Pointers into this coroutine's frame are enough, since it stays suspended until the write has
  // ended.
  const fs::path* p = &path_;
  const std::string* t = &text;
  auto written = co_await runtime::spawn_blocking(rt_, [p, t]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    storage::AtomicWriteOptions options;
    options.sync = true;
    auto r = storage::write_file_atomic_blocking(*p, *t, options);
    if (!r) return std::unexpected(r.error().text());
    return {};
  });
  co_return written;
}

}  // namespace vorel::stems
