#pragma once

// The analysis supervisor: at most one analysis job per track, callers who
// ask while a job runs share its outcome, one job at a time computes across
// the library, blocked (being removed) tracks are not analysed, and every
// job stops when the Core stops. The job answers from "analysis.v1.json"
// when that file is valid for the audio as it is now; otherwise it analyses
// the audio in one bounded streaming pass per step (digest, envelope) off
// the runtime threads and stores the file with the synced atomic steps.
//
// Threading: the state is one synchronous mutex never held across a wait.
// Jobs run as detached tasks on the runtime; the computation runs on the
// blocking pool and watches a stop flag, so a job that stops waiting (time
// limit, cancel, shutdown) also stops computing. Lifetime: shared by
// reference counting; a running job keeps the supervisor alive.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "vorel/library/records.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/watch.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::library {

struct TrackAnalysisError {
  std::string code;     // snake_case
  std::string message;  // fixed by the code, or the reader's reason for refused audio
  friend bool operator==(const TrackAnalysisError&, const TrackAnalysisError&) = default;
};

// {code, message}; at a job's end the message is replaced by the table's,
// unless it is the reason a refused audio file gave (track_analysis_keeps_reason).
TrackAnalysisError track_analysis_error(std::string code, std::string message);
// {"analysis_failed", "track analysis unavailable"}; the cause is dropped.
TrackAnalysisError analysis_failed_error();
// The table message of a code ("track analysis unavailable" for others).
std::string_view track_analysis_message(std::string_view code);
// Whether an error of the code keeps the message it came with: the refusals
// of the audio (the WAV reader's codes and the analysis's own limits).
bool track_analysis_keeps_reason(std::string_view code);

using AnalysisOutcome = std::variant<media::AudioAnalysis, TrackAnalysisError>;

// Computes the analysis of an open regular file (the descriptor is taken
// over). Called on blocking-pool threads; usable from any thread. Answers a
// coded error on failure; its message is kept only when the audio itself
// was refused (the reader's reason), else the job gives its table message.
// `stop`, once set, asks it to end early.
class AnalysisWorker {
 public:
  virtual ~AnalysisWorker() = default;
  virtual std::expected<media::AudioAnalysis, TrackAnalysisError> analyze(
      int fd, const std::atomic<bool>& stop) = 0;
};

// The envelope with the bucket limit 4096, streamed from the file.
class InProcessAnalysisWorker final : public AnalysisWorker {
 public:
  std::expected<media::AudioAnalysis, TrackAnalysisError> analyze(
      int fd, const std::atomic<bool>& stop) override;
};

struct AnalysisJobShared;

struct AnalysisJobControl {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> shutdown{false};
};

struct AnalysisSupervisor {
  AnalysisSupervisor(runtime::Runtime& rt, std::filesystem::path tracks_root,
                     std::shared_ptr<AnalysisWorker> worker);

  runtime::Runtime& rt;
  std::filesystem::path tracks_root;  // where the track audio is opened
  std::shared_ptr<AnalysisWorker> worker;
  std::chrono::milliseconds timeout{120000};  // the longest a job waits for its worker

  struct Entry {
    std::shared_ptr<AnalysisJobControl> control;
    std::uint64_t generation = 0;
    std::shared_ptr<AnalysisJobShared> outcome;
  };
  std::mutex mutex;  // guards the four fields below
  std::map<std::string, Entry> jobs;
  std::set<std::string> blocked;
  std::uint64_t last_generation = 0;
  bool shutting_down = false;

  // Bumped whenever a job may have something new to look at (cancel, the
  // run lock freed, a computation ended, a time limit passed).
  runtime::Watch<std::uint64_t> wake{0};
  // The run lock's single permit, under `mutex`: one job computes and
  // writes at a time.
  bool running = false;
};

std::shared_ptr<AnalysisSupervisor> new_analysis_supervisor(runtime::Runtime& rt,
                                                            std::filesystem::path tracks_root);

// The folder of the record's filePath joined with "analysis.v1.json".
std::filesystem::path analysis_json_path(const TrackRecord& record);

// Starts (or joins) the track's job at once and returns its outcome's
// awaitable; the job runs to its end even when nobody awaits it.
boost::asio::awaitable<AnalysisOutcome> request_track_analysis(
    std::shared_ptr<AnalysisSupervisor> supervisor, TrackRecord record);

// Requests and, on an analysis, runs `follow_up` on a detached task.
void spawn_track_analysis(
    std::shared_ptr<AnalysisSupervisor> supervisor, TrackRecord record,
    std::function<boost::asio::awaitable<void>(TrackRecord, media::AudioAnalysis)> follow_up);

// Blocks the track and waits until its running job (if any) has ended.
boost::asio::awaitable<void> suspend_track_analysis(std::shared_ptr<AnalysisSupervisor> supervisor,
                                                    std::string track_id);
void resume_track_analysis(AnalysisSupervisor& supervisor, std::string_view track_id);
// Cancels every job and waits for each to end.
boost::asio::awaitable<void> shutdown_analysis_supervisor(
    std::shared_ptr<AnalysisSupervisor> supervisor);

// One shared single-permit lock per key while anybody holds a reference.
std::shared_ptr<runtime::AsyncMutex> track_lock_for(std::string_view key);

}  // namespace vorel::library
