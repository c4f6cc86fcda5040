/*
 * Keeps the processor document (jobs, results, benchmark runs and settings) in memory and saves it
 * as one file. load() must succeed first; until then reads and changes return an error. mutex_
 * guards the in-memory state and is not held across a wait, while save_lock_ lets one save run at
 * a time and is taken before mutex_. Jobs, results and benchmark runs are changed in memory and
 * written by a later save, whereas settings changes are saved at once and undone if that fails. A
 * damaged file is set aside before anything is written in its place.
 */
#include "vorel/processors/store.hpp"

#include <algorithm>

#include "vorel/json/codec.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::processors {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLogTarget = "vorel_core::processors::store";
// Far beyond any real store; a larger file is a read error, left alone.
constexpr std::uint64_t kMaxStoreBytes = 1ull << 30;

ProcessorError not_loaded() { return ProcessorError::general(kStoreNotLoaded); }

// When read_error is set, doc is not a loaded document and must not be installed. fresh marks an
// empty document, from a missing or a damaged file alike.
struct LoadOutcome {
  ProcessorStoreDoc doc;
  bool fresh = false;
  std::optional<std::string> read_error;
  bool quarantine_pending = false;
};

// Tells three cases apart: a file that cannot be read, a missing one and one that does not parse.
// Only the last two start an empty document; on a read error the contents may still be good, and
// an empty document could later overwrite them.
LoadOutcome load_blocking(const fs::path& path) {
  LoadOutcome out;
  auto read = storage::read_store_file(path, kMaxStoreBytes);
  if (!read) {
    out.read_error = "could not read " + path.filename().string() + ": " + read.error().text();
    return out;
  }
  if (!read->has_value()) {
    out.doc = processor_store_doc_empty();
    out.fresh = true;
    return out;
  }
  if (auto doc = parse_processor_store_doc(**read)) {
    out.doc = std::move(*doc);
    return out;
  }
  out.doc = processor_store_doc_empty();
  out.fresh = true;
  auto moved = storage::quarantine_corrupt(path);
  if (!moved) {
    // The damaged file is still in place, so the next save has to move it away before writing.
    out.quarantine_pending = true;
    storage::log_warn(kStoreLogTarget, "damaged processor store could not be set aside",
                      {{"error", moved.error().text()}});
  } else {
    storage::log_warn(kStoreLogTarget, "damaged processor store set aside",
                      {{"path", moved->string()}});
  }
  return out;
}

}  // namespace

ProcessorStore::ProcessorStore(runtime::Runtime& rt, fs::path path)
    : rt_(rt), path_(std::move(path)) {}

// Does nothing once a document is present. After a read error doc_ stays empty, so a later call
// tries the file again.
asio::awaitable<void> ProcessorStore::load() {
  {
    std::lock_guard lk(mutex_);
    if (doc_) co_return;
  }
  const fs::path path = path_;
  LoadOutcome loaded = co_await runtime::spawn_blocking(rt_, [&] { return load_blocking(path); });
  std::lock_guard lk(mutex_);
  // Another load may have finished during the wait, and its document may already hold changes that
  // must not be replaced.
  if (doc_) co_return;
  if (loaded.read_error) {
    // Logged once per distinct failure: callers read again on every use.
    if (read_error_ != loaded.read_error)
      storage::log_warn(kStoreLogTarget,
                        "processor store could not be read; changes will not be saved",
                        {{"error", *loaded.read_error}});
    read_error_ = std::move(loaded.read_error);
    co_return;
  }
  doc_ = std::move(loaded.doc);
  fresh_ = loaded.fresh;
  read_error_.reset();
  quarantine_pending_ = loaded.quarantine_pending;
}

// The caller must hold mutex_, as read_error_ is read here. A known read failure is reported in
// preference to the plain "not loaded" error.
ProcessorError ProcessorStore::unavailable_locked() const {
  if (read_error_) return ProcessorError::file_system(*read_error_);
  return not_loaded();
}

// Also true when a damaged file was replaced by an empty document. Saving does not reset it.
bool ProcessorStore::fresh() const {
  std::lock_guard lk(mutex_);
  return fresh_;
}

// Makes a later load() return at once, since a document is then present.
void ProcessorStore::install_for_test(ProcessorStoreDoc doc) {
  std::lock_guard lk(mutex_);
  doc_ = std::move(doc);
}

asio::awaitable<std::expected<void, ProcessorError>> ProcessorStore::save() {
  auto guard = co_await save_lock_.lock();
  co_return co_await save_locked();
}

// The caller must hold save_lock_. The document is turned into text under mutex_ and written
// without it, so readers are not blocked by the disk; a change made during the write is not part
// of it and needs another save.
asio::awaitable<std::expected<void, ProcessorError>> ProcessorStore::save_locked() {
  std::string text;
  bool retry_quarantine = false;
  {
    std::lock_guard lk(mutex_);
    if (!doc_) co_return std::unexpected(unavailable_locked());
    retry_quarantine = quarantine_pending_;
    text = processor_store_doc_to_text(*doc_);
  }
  const fs::path path = path_;
  bool set_aside = false;
  auto written = co_await runtime::spawn_blocking(
      rt_, [&]() -> std::expected<void, std::string> {
        if (retry_quarantine) {
          auto moved = storage::quarantine_corrupt(path);
          // Gone meanwhile: nothing is left to protect.
          if (!moved && !moved.error().is_not_found()) return std::unexpected(moved.error().text());
          // Also set when the file was not found, since the retry is no longer needed in that case
          // either.
          set_aside = true;
        }
        // With an error code, create_directories does not throw; whether the save worked is judged
        // by the write that follows.
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        auto w = storage::write_file_atomic_blocking(path, text, {});
        if (!w) return std::unexpected(w.error().text());
        return {};
      });
  // Cleared even if the write failed, because the damaged file is already out of the way. Left
  // set, it would make the next save set aside a good file.
  if (set_aside) {
    std::lock_guard lk(mutex_);
    quarantine_pending_ = false;
  }
  if (!written) co_return std::unexpected(ProcessorError::file_system(written.error()));
  co_return std::expected<void, ProcessorError>();
}

std::expected<std::vector<ProcessorJob>, ProcessorError> ProcessorStore::jobs() const {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  std::vector<ProcessorJob> out;
  out.reserve(doc_->jobs.size());
  for (const auto& j : doc_->jobs) out.push_back(j.value);
  return out;
}

// Changes memory only; the caller has to save. For a known id just the value is replaced, so the
// entry keeps its position and its retained fields.
std::expected<void, ProcessorError> ProcessorStore::upsert(const ProcessorJob& job) {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  auto it = std::find_if(doc_->jobs.begin(), doc_->jobs.end(),
                         [&](const auto& j) { return j.value.id == job.id; });
  if (it != doc_->jobs.end()) {
    it->value = job;
  } else {
    doc_->jobs.push_back({job, {}});
  }
  // A job that belongs to a benchmark also moves that run's update time. The time is held twice,
  // in the typed value and in the retained object, and both must change together. An id that
  // matches no run is ignored.
  if (job.benchmark_id && !job.benchmark_id->empty()) {
    for (auto& run : doc_->benchmarks) {
      if (run.value.id != *job.benchmark_id) continue;
      run.value.updated_at = job.updated_at;
      run.retained.insert("updatedAt", json::Value::from_i64(job.updated_at));
      break;
    }
  }
  return {};
}

// If the save fails, the job stays changed in memory and goes out with the next successful save;
// only settings changes are rolled back.
asio::awaitable<std::expected<void, ProcessorError>> ProcessorStore::store_job(ProcessorJob job) {
  if (auto r = upsert(job); !r) co_return r;
  co_return co_await save();
}

// A new result replaces an older one only if track, capability, plugin, plugin version, source
// hash and config hash all match. The same track analysed with another configuration therefore
// gets a second entry. If the input repeats a key, the last record wins.
std::expected<void, ProcessorError> ProcessorStore::add_results(
    const std::vector<ProcessorResultRecord>& records) {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  for (const ProcessorResultRecord& r : records) {
    std::erase_if(doc_->results, [&](const Ordered<ProcessorResultRecord>& s) {
      const ProcessorResultRecord& x = s.value;
      return x.track_id == r.track_id && x.result.capability() == r.result.capability() &&
             x.plugin_id == r.plugin_id && x.plugin_version == r.plugin_version &&
             x.source_sha256 == r.source_sha256 && x.config_hash == r.config_hash;
    });
    doc_->results.push_back(stored_result_from_record(r));
  }
  return {};
}

std::expected<std::vector<ProcessorResultRecord>, ProcessorError> ProcessorStore::results() const {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  std::vector<ProcessorResultRecord> out;
  out.reserve(doc_->results.size());
  for (const auto& r : doc_->results) out.push_back(r.value);
  return out;
}

// A track without results gives an empty list; an error means only that the store is not
// available.
std::expected<std::vector<ProcessorResultRecord>, ProcessorError>
ProcessorStore::results_for_track(const std::string& track_id) const {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  std::vector<ProcessorResultRecord> out;
  for (const auto& r : doc_->results)
    if (r.value.track_id == track_id) out.push_back(r.value);
  return out;
}

std::expected<std::vector<ProcessorBenchmarkRun>, ProcessorError> ProcessorStore::benchmarks()
    const {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  std::vector<ProcessorBenchmarkRun> out;
  for (const auto& r : doc_->benchmarks) out.push_back(r.value);
  return out;
}

// Unlike upsert, this replaces the retained object along with the value, rebuilt from the run, so
// the two cannot disagree. A known id keeps its place in the list.
std::expected<void, ProcessorError> ProcessorStore::put_benchmark(const ProcessorBenchmarkRun& run) {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  Ordered<ProcessorBenchmarkRun> stored{run, benchmark_run_to_object(run)};
  auto it = std::find_if(doc_->benchmarks.begin(), doc_->benchmarks.end(),
                         [&](const auto& r) { return r.value.id == run.id; });
  if (it != doc_->benchmarks.end()) {
    *it = std::move(stored);
  } else {
    doc_->benchmarks.push_back(std::move(stored));
  }
  return {};
}

std::expected<StoredSettings, ProcessorError> ProcessorStore::settings() const {
  std::lock_guard lk(mutex_);
  if (!doc_) return std::unexpected(unavailable_locked());
  return stored_settings_from_doc(*doc_);
}

asio::awaitable<std::expected<void, ProcessorError>> ProcessorStore::change_settings_and_save(
    std::function<void(ProcessorStoreDoc&)> change) {
  // Held across the save: no other save can write the change before this
  // one knows whether it stays.
  auto guard = co_await save_lock_.lock();
  json::Object defaults, acknowledgements;
  {
    std::lock_guard lk(mutex_);
    if (!doc_) co_return std::unexpected(unavailable_locked());
    // Only these two parts are kept for the rollback, so change must touch nothing else in the
    // document. It runs under mutex_ and must not call back into the store.
    defaults = doc_->defaults;
    acknowledgements = doc_->acknowledgements;
    change(*doc_);
  }
  auto saved = co_await save_locked();
  // Puts back just the settings, so jobs and results added during the write survive. Until this
  // point readers can see the new settings although they are not yet on disk.
  if (!saved) {
    std::lock_guard lk(mutex_);
    doc_->defaults = std::move(defaults);
    doc_->acknowledgements = std::move(acknowledgements);
  }
  co_return saved;
}

// A missing or empty provider id removes the default for the capability.
asio::awaitable<std::expected<void, ProcessorError>> ProcessorStore::set_default(
    std::string capability, std::optional<std::string> provider_id) {
  // The captured parameters live in this coroutine's frame, which lasts until the awaited save
  // ends. The provider id is moved out, so the function can be run only once.
  std::function<void(ProcessorStoreDoc&)> change = [&](ProcessorStoreDoc& doc) {
    if (provider_id && !provider_id->empty()) {
      doc.defaults.insert(capability, json::Value(std::move(*provider_id)));
    } else {
      doc.defaults.erase(capability);
    }
  };
  co_return co_await change_settings_and_save(std::move(change));
}

asio::awaitable<std::expected<void, ProcessorError>> ProcessorStore::acknowledge(
    std::string provider_id, ProcessorAcknowledgement ack) {
  std::function<void(ProcessorStoreDoc&)> change = [&](ProcessorStoreDoc& doc) {
    doc.acknowledgements.insert(provider_id, json::to_value(ack));
  };
  co_return co_await change_settings_and_save(std::move(change));
}

}  // namespace vorel::processors
