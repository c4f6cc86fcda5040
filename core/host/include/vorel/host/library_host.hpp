#pragma once

// The Core's side of the track library: the host bridge the library asks
// for what lives elsewhere (trash, WAV facts, the processor and stem work of
// a track), the library's handles in the verb wiring, and the library step
// of the start-up.
//
// The bridge is built before the processor host and the stem service exist;
// each fills its cell once when it has opened, and every operation answers
// at any time: with a cell still empty it answers as if that service had
// nothing for the track. Cells are read without a lock after they are set.

#include <atomic>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/library/service.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::processors {
class ProcessorHost;
}

namespace vorel::host {

// What the bridge needs of the processor host, once it is open.
class TrackProcessorWork {
 public:
  virtual ~TrackProcessorWork() = default;
  // Cancels the track's queued and running processor jobs; drops failures.
  virtual boost::asio::awaitable<void> forget_track_jobs(std::string track_id) = 0;
  // Starts the default analysis of a new track in a detached task.
  virtual void analyze_new_track(std::string track_id) = 0;
  // The track reads of the library views; a failure reads as nothing.
  virtual std::optional<json::Value> detected_facts(const std::string&) { return std::nullopt; }
  virtual json::Array processor_jobs(const std::string&) { return {}; }
  virtual json::Array processor_results(const std::string&) { return {}; }
  // Track id -> facts, only tracks that have some.
  virtual std::map<std::string, json::Value> detected_facts_for_all() { return {}; }
  // The host the processor verbs call.
  virtual std::shared_ptr<processors::ProcessorHost> processor_host() const { return nullptr; }
};

// What the bridge needs of the stem service, once it is open.
class TrackStemWork {
 public:
  virtual ~TrackStemWork() = default;
  // Cancels and forgets the track's stem jobs; drops failures.
  virtual boost::asio::awaitable<void> forget_track_jobs(std::string track_id) = 0;
  // The track's folder for the stem gestures (its stem sets live below it):
  // none when the library has no such track, or the stems error's text.
  // The base answers none.
  virtual boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>>
  stem_track_folder(std::string track_id);
};

// A cell written once and read without locking afterwards. While it is
// empty it also tells why: its service is still starting (`expect` was
// called and no `fail` yet), its start failed (`failure`), or nothing ever
// promised to fill it.
template <class T>
class SetOnce {
 public:
  // False when the cell was already set (the first value stays).
  bool set(std::shared_ptr<T> value) {
    std::shared_ptr<T> empty;
    return value_.compare_exchange_strong(empty, std::move(value));
  }
  std::shared_ptr<T> get() const { return value_.load(); }

  // The start-up will fill the cell: until then readers are told "starting".
  void expect() { expected_.store(true); }
  // The service did not start; the first reason stays.
  void fail(std::string why) {
    std::lock_guard lk(failure_mutex_);
    if (!failure_) failure_ = std::move(why);
  }
  bool expected() const { return expected_.load(); }
  std::optional<std::string> failure() const {
    std::lock_guard lk(failure_mutex_);
    return failure_;
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
  std::atomic<bool> expected_{false};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

// The refusal of a verb whose service cell is empty: `<name> is starting`
// while its start is under way, else `<not_initialized>` with the failure's
// reason after ": " when there is one.
template <class T>
std::string empty_cell_text(const SetOnce<T>& cell, std::string_view starting,
                            std::string_view not_initialized) {
  if (auto why = cell.failure()) return std::string(not_initialized) + ": " + *why;
  if (cell.expected()) return std::string(starting);
  return std::string(not_initialized);
}

class DesktopLibraryHost final : public library::LibraryHostBridge {
 public:
  // The refusals of the stem and processor verbs while their cell is empty.
  std::string stems_unavailable_text() const {
    return empty_cell_text(stems, "stems are starting", "stems are not initialized");
  }
  std::string processors_unavailable_text() const {
    return empty_cell_text(processors, "processor host is starting",
                           "processor host is not initialized");
  }

  // Fails every time: the Core has no system trash, so the library deletes
  // the folder itself.
  boost::asio::awaitable<std::expected<void, storage::IoError>> move_to_trash(
      std::filesystem::path folder) override;
  std::expected<media::WavFacts, std::string> read_wav_facts(int fd) override;
  boost::asio::awaitable<void> forget_track_jobs(std::string track_id) override;
  void analyze_new_track(std::string track_id) override;
  std::optional<json::Value> detected_facts_for_track(const std::string& track_id) override;
  std::map<std::string, json::Value> detected_facts_by_track() override;
  json::Array processor_results(const std::string& track_id) override;
  json::Array processor_jobs(const std::string& track_id) override;

  SetOnce<TrackProcessorWork> processors;
  SetOnce<TrackStemWork> stems;
};

// Services of the library side that their own hosts define and set once
// they have started (the training and compatibility-proof hosts).
class TrainingService;
class CompatibilityProofService;

// The library's handles in the verb wiring. `library` null: the Core has no
// library side. The slots start empty and are set once by their hosts.
struct LibraryWiring {
  std::shared_ptr<library::LibraryService> library;
  std::shared_ptr<DesktopLibraryHost> bridge;
  std::shared_ptr<SetOnce<TrainingService>> training = std::make_shared<SetOnce<TrainingService>>();
  std::shared_ptr<SetOnce<CompatibilityProofService>> compatibility_proofs =
      std::make_shared<SetOnce<CompatibilityProofService>>();
};

// The start-up's library step: the bridge and the service over the tracks
// folder (VOREL_TRACKS_DIR when set and not empty, else <data>/tracks).
// Reads nothing from disk.
LibraryWiring open_track_library(runtime::Runtime& rt, const std::filesystem::path& data_dir);

}  // namespace vorel::host
