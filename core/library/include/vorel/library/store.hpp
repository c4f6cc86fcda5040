#pragma once

// The library store: the document backend, the injected clock and random
// source, and the loaded library.json behind one FIFO async lock. The
// document is read on first use and then only replaced by a working copy
// whose save succeeded, so no reader ever sees an unsaved change.
//
// Threading: every operation is a coroutine on the runtime; file work runs
// on its blocking pool. The lock is held across loads and saves. Shared by
// reference counting between the service and its tasks.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/library/error.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/library/records.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::library {

// How the store reaches library.json.
class LibraryDocumentStore {
 public:
  virtual ~LibraryDocumentStore() = default;
  // The whole text; nothing when the file does not exist.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, storage::IoError>>
  load() = 0;
  // Replaces the document durably (old or new after a crash, never neither).
  virtual boost::asio::awaitable<std::expected<void, storage::IoError>> save(std::string text) = 0;
  // Moves an unreadable document aside without replacing an earlier one.
  virtual boost::asio::awaitable<std::expected<void, storage::IoError>> quarantine_corrupt() = 0;
};

// Largest library.json read; a longer file is answered as a read error.
inline constexpr std::uint64_t kMaxLibraryDocumentBytes = std::uint64_t{1} << 30;

// The file-backed store: reads with the cap above; saves through
// "library.json.tmp" with the file and the folder synced (the folder is made
// when missing); sets aside as "library.json.corrupt-<UTC stamp>".
std::shared_ptr<LibraryDocumentStore> json_file_document_store(runtime::Runtime& rt,
                                                               std::filesystem::path document);

struct TrackLibraryStore {
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<LibraryDocumentStore> documents;
  LibraryClock clock;
  LibraryRandom random;
  runtime::AsyncMutex lock;
  // Guarded by `lock`.
  std::optional<TrackLibraryDocument> loaded;
  // Guarded by `lock`: an unreadable library.json that could not be set
  // aside is still in place; no save may replace it until it is.
  bool unreadable_in_place = false;
  // Guarded by `lock`: the loaded document is the one in library.json (read
  // from it, or saved to it), not the empty stand-in for a missing or
  // set-aside file. Only then does a missing record prove a removal.
  bool matches_file = false;
  // Bumped by every save, before the document changes: what a reader took
  // through the lock while it read one value here is current for as long as
  // the value stands (readers may keep copies without the lock that way).
  std::atomic<std::uint64_t> generation{0};
};

std::shared_ptr<TrackLibraryStore> new_library_store(
    runtime::Runtime& rt, std::shared_ptr<LibraryDocumentStore> documents, LibraryClock clock,
    LibraryRandom random);

// A new id from the store's clock and 16 bytes of its random source.
std::string new_record_id(TrackLibraryStore& store);

// With the lock held: the loaded document, loading it when needed. A missing
// file is the empty document; text that is no library document is set aside
// and the library starts empty; a bad entry or a read error is answered and
// nothing is kept, so the next call reads again.
boost::asio::awaitable<std::expected<TrackLibraryDocument*, LibraryError>> ensure_library_loaded(
    TrackLibraryStore& store);

// With the lock held: writes `doc` and saves it (retrying a pending
// set-aside first). Io or Json error on failure; `store.loaded` untouched.
boost::asio::awaitable<std::expected<void, LibraryError>> save_library_document(
    TrackLibraryStore& store, const TrackLibraryDocument& doc, const TrackRecord* replace = nullptr,
    std::size_t at = 0);

// A copy of the first track with the id, nothing, or the load error.
boost::asio::awaitable<std::expected<std::optional<TrackRecord>, LibraryError>> get_track_record(
    TrackLibraryStore& store, std::string id);

struct NewTrack {
  std::optional<double> created_at;  // else the clock
  std::optional<std::string> id;     // else a new id; the caller guarantees it is unused
  std::optional<std::string> name;   // else default_track_title(prompt, seed)
  std::string prompt;
  std::string file_path;
  std::string format;
  std::optional<std::string> lyrics, preset, engine_plugin_id, engine_plugin_version,
      generation_job_id;
  std::optional<double> requested_duration_sec, duration_sec, seed;
  std::optional<json::Value> audio, config;
  std::optional<std::vector<std::string>> tags;
  json::Object extra;
};

// Appends the track to a copy of the document, saves, then keeps the copy.
boost::asio::awaitable<std::expected<TrackRecord, LibraryError>> insert_track_and_save(
    TrackLibraryStore& store, NewTrack track);

// First line of the trimmed prompt, trimmed; over 48 UTF-16 units cut to 47
// with trailing white space dropped and "…" added; "Untitled" when empty;
// " — <number>" appended when a number is given.
std::string default_track_title(std::string_view prompt, std::optional<double> number);

}  // namespace vorel::library
