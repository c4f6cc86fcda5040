#pragma once

// The library service: the one long-lived object through which the Core
// reaches the track library. It knows the tracks folder, owns the store,
// holds the host bridge and the one-time start-up cell. Built once at Core
// start-up (reading nothing) and shared by reference counting.
//
// Threading: all operations are coroutines on the runtime and may run
// concurrently; document work takes the store's lock, file work runs on the
// blocking pool. The start-up step runs once, in the task of its first
// caller; an abandoned run is started again by the next caller.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel/json/value.hpp"
#include "vorel/library/error.hpp"
#include "vorel/library/records.hpp"
#include "vorel/library/store.hpp"
#include "vorel/media/wav.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::library {

struct AnalysisSupervisor;
struct ExternalAnalysisStore;

// What the library needs from the program around it.
class LibraryHostBridge {
 public:
  virtual ~LibraryHostBridge() = default;
  // Moves a folder to the system trash.
  virtual boost::asio::awaitable<std::expected<void, storage::IoError>> move_to_trash(
      std::filesystem::path folder) = 0;
  // The WAV facts of an open regular file (read through a bounded window),
  // or why it is not a WAV file the audio core accepts.
  virtual std::expected<media::WavFacts, std::string> read_wav_facts(int fd) = 0;
  // Cancels the background work of a track being removed; never fails.
  virtual boost::asio::awaitable<void> forget_track_jobs(std::string track_id) = 0;
  // Starts a first analysis of a new track and returns at once.
  virtual void analyze_new_track(std::string track_id) = 0;
  // The processor host's reads, answered at once; a Core without a processor
  // host, or one that fails, has nothing (empty map or list).
  // One track's detected tempo and key (`bpm`, `keyPitchClass`, `keyMode`),
  // or nothing when the processor host has no result for it.
  virtual std::optional<json::Value> detected_facts_for_track(const std::string& /*track_id*/) {
    return std::nullopt;
  }
  // Track id -> its detected tempo and key, only tracks that have some.
  virtual std::map<std::string, json::Value> detected_facts_by_track() { return {}; }
  // The track's stored tempo and key result records.
  virtual json::Array processor_results(const std::string& /*track_id*/) { return {}; }
  // The track's processor jobs as their views.
  virtual json::Array processor_jobs(const std::string& /*track_id*/) { return {}; }
};

struct LibraryService {
  std::filesystem::path tracks_root;  // as configured: not normalised, may not exist
  std::shared_ptr<TrackLibraryStore> store;
  std::shared_ptr<LibraryHostBridge> host;
  // The one-time start-up cell: a flag set once the step has run, and a
  // lock with one permit that admits one runner at a time.
  std::atomic<bool> started{false};
  runtime::AsyncMutex startup;
  // The track analyses (made with the service by new_library_service).
  std::shared_ptr<AnalysisSupervisor> analysis;
  // Results that sibling applications post (attached only with a sibling link).
  std::mutex external_analysis_mutex;
  std::shared_ptr<ExternalAnalysisStore> external_analysis;
};

// The tracks folder: VOREL_TRACKS_DIR when set and not empty, else
// <data folder>/tracks.
std::filesystem::path tracks_root_from_env(const std::filesystem::path& data_dir);

// Binds the store to <tracks folder>/library.json with the system clock and
// random source. Touches nothing on disk.
std::shared_ptr<LibraryService> new_library_service(runtime::Runtime& rt,
                                                    std::filesystem::path tracks_root,
                                                    std::shared_ptr<LibraryHostBridge> host);
// The same with the store's parts chosen by the caller (tests).
std::shared_ptr<LibraryService> new_library_service_with(std::filesystem::path tracks_root,
                                                         std::shared_ptr<TrackLibraryStore> store,
                                                         std::shared_ptr<LibraryHostBridge> host);

// Runs the start-up step on the first call and waits for it on the others;
// answers the store. Never fails.
boost::asio::awaitable<std::shared_ptr<TrackLibraryStore>> library_service_ready(
    std::shared_ptr<LibraryService> service);

// After the start-up: a copy of the track, or "unknown track <id>".
boost::asio::awaitable<std::expected<TrackRecord, LibraryError>> get_track(
    std::shared_ptr<LibraryService> service, std::string id);

// The record with `filePath` replaced by the canonical audio path; the
// refusals of resolve_track_audio_file. No lock, no start-up wait.
boost::asio::awaitable<std::expected<TrackRecord, LibraryError>> track_with_audio_path(
    std::shared_ptr<LibraryService> service, TrackRecord record);

struct TrackMediaFacts {
  std::string id;
  std::filesystem::path path;  // the canonical audio file
  std::string format;
  struct Facts {
    double sample_rate_hz = 0;
    double duration_sec = 0;
  };
  std::optional<Facts> facts;  // from the stored audio facts, when both are finite numbers
};

// Nothing when the library holds no such track or its audio is not where
// it belongs; the error only when the document cannot be read.
boost::asio::awaitable<std::expected<std::optional<TrackMediaFacts>, LibraryError>>
resolve_track_media_facts(std::shared_ptr<LibraryService> service, std::string id);

// The deletion port's library side.
// Removes the first track with the id and saves; success when none has it.
boost::asio::awaitable<std::expected<void, LibraryError>> remove_track_record(
    LibraryService& service, std::string id);
boost::asio::awaitable<std::expected<bool, LibraryError>> track_record_exists(
    LibraryService& service, std::string id);
// True when library.json itself was read (or saved) and has no track with
// the id: the record is known to be gone, not merely unknown because the
// file was missing or set aside.
boost::asio::awaitable<std::expected<bool, LibraryError>> track_record_removed_on_file(
    LibraryService& service, std::string id);
// Trash, else delete for good; true when the folder is gone. Logs
// "track media cleanup deferred" with trashCode and removeCode otherwise.
boost::asio::awaitable<bool> remove_track_media(LibraryService& service,
                                                std::filesystem::path folder);

}  // namespace vorel::library
