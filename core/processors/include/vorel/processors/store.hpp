#pragma once

// The processor store: the one service per Core over `processor-jobs.json`.
// Job, result and benchmark changes are made in memory and reach the file
// with the next save, which each caller performs right after its change.
// The user's settings (defaults, acknowledgements) are changed and saved in
// one step that keeps the change only once its save succeeded.
//
// Durability: a save writes `processor-jobs.json.tmp`, syncs it, renames it
// over the file and syncs the folder. A document that does not parse or is
// refused is set aside as `processor-jobs.json.corrupt-<UTC stamp>` (never
// replacing one); another read error leaves the file alone and the store
// unloaded: every read and every change answers "could not read
// processor-jobs.json: <text>" until a later load() reads the file; while a
// set-aside fails, each save retries it first and fails with its text.
// Nothing is ever written over a file the store could not read or set aside.
//
// Threads: the document sits behind a plain mutex held only for work in
// memory; saves take an asynchronous lock for their whole file work, so
// they run one at a time, each writing the document as it is when its turn
// comes. File work runs on the runtime's blocking pool.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/processors/store_doc.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::processors {

using processor_api::ProcessorError;

inline constexpr const char* kStoreNotLoaded = "processor store was not loaded";

class ProcessorStore {
 public:
  // `path` is the store file; nothing is read until load().
  ProcessorStore(runtime::Runtime& rt, std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Installs the document on the first call that can read the file; later
  // calls do nothing. Never fails: after a read error (logged once per
  // distinct text) the store stays unloaded and the next call reads again.
  boost::asio::awaitable<void> load();
  // True once loaded from a missing file or from one set aside at this load:
  // the store counts as a fresh installation.
  bool fresh() const;
  boost::asio::awaitable<std::expected<void, ProcessorError>> save();

  std::expected<std::vector<ProcessorJob>, ProcessorError> jobs() const;
  std::expected<void, ProcessorError> upsert(const ProcessorJob& job);
  // upsert, then save.
  boost::asio::awaitable<std::expected<void, ProcessorError>> store_job(ProcessorJob job);
  // Each record replaces one of the same track, capability, provider,
  // version, digest and configuration, and goes to the end.
  std::expected<void, ProcessorError> add_results(const std::vector<ProcessorResultRecord>& records);
  std::expected<std::vector<ProcessorResultRecord>, ProcessorError> results() const;
  std::expected<std::vector<ProcessorResultRecord>, ProcessorError> results_for_track(
      const std::string& track_id) const;
  std::expected<std::vector<ProcessorBenchmarkRun>, ProcessorError> benchmarks() const;
  std::expected<void, ProcessorError> put_benchmark(const ProcessorBenchmarkRun& run);
  std::expected<StoredSettings, ProcessorError> settings() const;
  // Sets the capability's default (an empty or absent id removes it) and
  // saves; a failed save undoes the change before any other save can write
  // it, and is answered.
  boost::asio::awaitable<std::expected<void, ProcessorError>> set_default(
      std::string capability, std::optional<std::string> provider_id);
  // Records the provider's acknowledgement and saves, as set_default does.
  boost::asio::awaitable<std::expected<void, ProcessorError>> acknowledge(
      std::string provider_id, ProcessorAcknowledgement ack);

  // Test and benchmark access: install a document as if loaded.
  void install_for_test(ProcessorStoreDoc doc);

 private:
  // Why the document is not there: the read error, or "not loaded". The
  // caller holds `mutex_`.
  ProcessorError unavailable_locked() const;
  // The save's file work; the caller holds `save_lock_`.
  boost::asio::awaitable<std::expected<void, ProcessorError>> save_locked();
  // Applies `change` to the settings and saves under one holding of the save
  // lock; on a failed save the settings are put back as they were.
  boost::asio::awaitable<std::expected<void, ProcessorError>> change_settings_and_save(
      std::function<void(ProcessorStoreDoc&)> change);

  runtime::Runtime& rt_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::optional<ProcessorStoreDoc> doc_;
  bool fresh_ = false;
  // The last load's read error other than "not found", as answered.
  std::optional<std::string> read_error_;
  // A parse failure whose set-aside failed: retried before each save.
  bool quarantine_pending_ = false;
  runtime::AsyncMutex save_lock_;
};

}  // namespace vorel::processors
