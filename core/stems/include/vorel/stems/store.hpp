#pragma once

// The stem job store: the job list (oldest first, at most 200) and the stem
// settings, in memory and in `stem-jobs.json` of the data folder. Every
// change rewrites the whole document with the synced atomic write
// (`stem-jobs.json.tmp`, fsync, rename, folder fsync). A document that does
// not load (not UTF-8, not JSON, `version` not 1, `jobs` not an array) is set
// aside as `stem-jobs.json.corrupt-<UTC stamp>` and the store starts empty;
// any other read failure but "not found" leaves the file alone and the store
// unloaded: every change answers "could not read stem-jobs.json: <text>"
// and changes nothing, until a later load() reads the file.
//
// Threading: the state mutex is held for short synchronous steps only; a
// save takes the write lock first, then the state mutex for its text. File
// work runs on the runtime's blocking pool. Shared by reference counting.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/stem_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::stems {

inline constexpr std::size_t kMaxStoredStemJobs = 200;
inline constexpr std::uint64_t kMaxStemStoreBytes = 16ull << 20;

class StemJobStore {
 public:
  StemJobStore(runtime::Runtime& rt, std::filesystem::path path);

  // Loads the document once; later calls do nothing. True when this call
  // loaded it (the caller then handles interrupted jobs). A read failure is
  // logged once per distinct text and answered ("could not read
  // stem-jobs.json: <text>"); the next call reads again.
  boost::asio::awaitable<std::expected<bool, std::string>> load();

  std::vector<contract::StemJob> list_stored_stem_jobs() const;
  std::optional<contract::StemJob> latest_stored_stem_job(std::string_view track_id) const;
  contract::StemSettings stored_stem_settings() const;
  // Applies the patch and saves; on a failed save the settings are put back
  // before any other save can write them, and the save's error text is
  // answered.
  boost::asio::awaitable<std::expected<void, std::string>> set_stem_settings(json::Value patch);
  // Stores the job as the newest entry, keeping unknown keys of its stored
  // object in place, then saves; the save's error text.
  boost::asio::awaitable<std::expected<void, std::string>> upsert_stored_stem_job(
      contract::StemJob job);
  // Removes every job of the track, then saves.
  boost::asio::awaitable<std::expected<void, std::string>> drop_track_jobs(std::string track_id);
  boost::asio::awaitable<std::expected<void, std::string>> save_stem_store();
  std::string stem_store_document_text() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // The save's file work; the caller holds `write_lock_`.
  boost::asio::awaitable<std::expected<void, std::string>> save_locked();
  // The read failure that keeps the store unloaded, if any; the caller holds `mu_`.
  std::optional<std::string> refusal_locked() const;

  struct Entry {
    json::Value object;
    contract::StemJob job;
  };
  runtime::Runtime& rt_;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  contract::StemSettings settings_;
  bool loaded_ = false;
  // The last load's read error other than "not found", as answered.
  std::optional<std::string> read_error_;
  runtime::AsyncMutex write_lock_;  // saves and loads, one at a time
};

// The stored object refreshed from the job: JobWire keys replaced in place
// or appended, absent optional keys removed, other keys kept.
json::Value ordered_stem_job_to_value(json::Value base, const contract::StemJob& job);

}  // namespace vorel::stems
