/*
 * Runs waveform analysis of track audio as background jobs, at most one registered per track id,
 * and gives the result to the callers waiting on that track. A request registers a job under the
 * supervisor's mutex, and a detached coroutine drives it: it reuses the stored analysis file if
 * that still matches the audio, otherwise waits for its turn, computes on the blocking pool and
 * replaces the file. Cancelling, shutting down, timing out and finishing all work by setting a
 * flag or answer first and then pulsing the supervisor's wake watch, on which waiting jobs sleep.
 * Suspending a track blocks new requests before it cancels and awaits the current job, and
 * shutdown does the same for the registered jobs.
 */
#include "vorel/library/analysis_supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/library/analysis_file.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/regular_file.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::library {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// One job's outcome, awaited by any number of callers.
struct AnalysisJobShared {
  // Guards outcome, which the driver fills in before it sets done; a waiter that has seen done may
  // therefore dereference outcome without testing it.
  std::mutex mutex;
  std::optional<AnalysisOutcome> outcome;
  // Goes from false to true once and is not reset, so a caller that arrives after the job has
  // finished still gets the outcome.
  runtime::Watch<bool> done{false};
};

namespace {

// Inclusive limit of 512 MiB: a file of 536870912 bytes is analysed, one of 536870913 is refused.
constexpr std::uint64_t kMaxAudioBytes = 536870912;
// A valid file is tens of kilobytes; anything much larger cannot be one.
constexpr std::size_t kMaxAnalysisFileBytes = 4 * 1024 * 1024;

using Failure = TrackAnalysisError;

// Leaves the message empty on purpose: Job::run fills it in from the code, so the steps name a
// code and nothing else.
Failure fail(std::string code) {
  return Failure{std::move(code), {}};
}

// Size and modification time as doubles, the form in which AudioIdentity and SidecarExpectation
// take them. They are compared with exact equality, which works because both sides come through
// the same conversion in current_of.
struct Current {
  double size = 0;
  double mtime_ms = 0;
};

// Closes its descriptor on scope exit unless fd has been set to -1, which is how write_tmp_synced
// takes the descriptor back before closing it itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Current current_of(const struct stat& st) {
  return {static_cast<double>(st.st_size), audio_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// The audio's size and time now, read through the track-file opening.
std::expected<Current, Failure> audio_now(const fs::path& root, const std::string& id) {
  auto file = open_track_audio(root, id);
  if (!file) return std::unexpected(analysis_failed_error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(analysis_failed_error());
  return current_of(st);
}

// The analysis file's text: nothing when it is missing or plainly not one
// (not UTF-8, too large); a failure for a real read error or a non-file.
std::expected<std::optional<std::string>, Failure> read_analysis_text(const fs::path& path) {
  auto read = storage::read_store_file(path, kMaxAnalysisFileBytes, storage::LinkRule::Refuse);
  if (!read) {
    // With ENOTDIR some part of the path before the last is not a folder, so no analysis file can
    // exist there; that counts as missing, not as a read error.
    if (read.error().kind == storage::StoreReadError::Kind::TooLarge ||
        read.error().io.code == std::errc::not_a_directory)
      return std::optional<std::string>();
    return std::unexpected(analysis_failed_error());
  }
  // Text that is not UTF-8 is a damaged file like any other: analyse again.
  if (read->has_value() && !json::is_valid_utf8(**read)) return std::optional<std::string>();
  return std::move(*read);
}

struct WorkerAnalysis {
  media::AudioAnalysis analysis;
  AudioIdentity identity;
};

// The blocking step: size check, a digest pass and an envelope pass over
// the same open file, enclosed by two readings of its size and time.
std::expected<WorkerAnalysis, Failure> analyze_track_file(const fs::path& root,
                                                          const std::string& id,
                                                          AnalysisWorker& worker,
                                                          const std::atomic<bool>& stop) {
  // This one descriptor serves both passes, so the digest and the envelope describe the same file
  // even if the path is pointed at another one meanwhile.
  auto file = open_track_audio(root, id);
  if (!file) return std::unexpected(analysis_failed_error());
  struct stat before {};
  if (::fstat(file->fd(), &before) != 0) return std::unexpected(analysis_failed_error());
  if (static_cast<std::uint64_t>(before.st_size) > kMaxAudioBytes)
    return std::unexpected(fail("analysis_too_large"));
  storage::Sha256 sha;
  std::vector<char> buf(storage::kHashChunkBytes);
  for (off_t at = 0;;) {
    // Checked once per chunk, so a cancelled or timed-out job does not hash the rest of a large
    // file.
    if (stop.load()) return std::unexpected(fail("analysis_cancelled"));
    // pread takes its own offset and leaves the descriptor's position alone. That matters because
    // the duplicate made below shares its position with this descriptor; plain reads here would
    // leave the worker at the end of the file.
    ssize_t k = ::pread(file->fd(), buf.data(), buf.size(), at);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::unexpected(analysis_failed_error());
    if (k == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(k));
    at += k;
  }
  // The worker gets a descriptor number of its own, separate from the one that file closes. This
  // function does not close the copy after handing it over.
  int copy = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(analysis_failed_error());
  auto analysis = worker.analyze(copy, stop);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  // Opens the track by path again instead of calling fstat on the old descriptor, so a file
  // swapped in under the same name is noticed as well as one changed in place. For example, 1000
  // bytes before and 1200 now gives source_changed, and the digest is thrown away.
  auto now = audio_now(root, id);
  if (!now) return std::unexpected(now.error());
  const Current first = current_of(before);
  if (now->size != first.size || now->mtime_ms != first.mtime_ms)
    return std::unexpected(fail("source_changed"));
  return WorkerAnalysis{std::move(*analysis),
                        AudioIdentity{sha.finish_hex(), now->size, now->mtime_ms}};
}

// Returns success after the whole text has been written, synced and closed, so the caller may
// rename the file into place. On failure the temporary file may remain, partly written; the caller
// unlinks it.
std::expected<void, Failure> write_tmp_synced(const fs::path& tmp, const std::string& text) {
  // A fixed temporary name: a pipe put there is refused, not waited on.
  auto opened = storage::open_regular_file_for_writing(tmp, storage::WriteStart::Truncate, 0644);
  if (!opened) return std::unexpected(analysis_failed_error());
  Fd f(opened->release());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t k = ::write(f.fd, text.data() + done, text.size() - done);
    if (k < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since a write that makes no progress would otherwise keep this
    // loop running for ever.
    if (k <= 0) return std::unexpected(analysis_failed_error());
    done += static_cast<std::size_t>(k);
  }
  if (::fsync(f.fd) != 0) return std::unexpected(analysis_failed_error());
  // Ownership leaves the guard before close, so a failing close is reported here and the
  // destructor does not close the same number a second time.
  int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return std::unexpected(analysis_failed_error());
  return {};
}

// Makes a rename inside the folder durable. Errors are ignored because the new file is already in
// place and complete; what is at stake is whether the new name survives a crash.
void sync_folder(const fs::path& folder) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
}

std::string lower(std::string_view s) {
  return json::js_to_lower_case(s);
}

// One analysis of one track, from the format check to the stored file. The supervisor's map holds
// the job's control and shared outcome but not the job itself, which drive keeps alive.
class Job {
 public:
  Job(TrackRecord record, std::shared_ptr<AnalysisSupervisor> sup,
      std::shared_ptr<AnalysisJobControl> control, std::uint64_t generation)
      : record_(std::move(record)),
        sup_(std::move(sup)),
        control_(std::move(control)),
        generation_(generation) {}

  asio::awaitable<AnalysisOutcome> run() {
    AnalysisOutcome outcome = co_await steps();
    if (auto* e = std::get_if<TrackAnalysisError>(&outcome)) {
      // A refusal such as bad_fmt keeps the detailed text it came with; any other code, or an
      // empty message, gets the fixed sentence. So analysis_timeout ends as "track analysis
      // unavailable".
      if (!track_analysis_keeps_reason(e->code) || e->message.empty())
        e->message = std::string(track_analysis_message(e->code));  // J8
    }
    {
      std::lock_guard lk(sup_->mutex);
      auto it = sup_->jobs.find(record_.id);
      // The entry may no longer be this job's. Shutdown empties the map, and a later request for
      // the same id can register again: if this job is generation 4 and the map now holds 5,
      // erasing by id alone would drop the newer job.
      if (it != sup_->jobs.end() && it->second.generation == generation_) sup_->jobs.erase(it);
    }
    co_return outcome;
  }

 private:
  // Call it once cancelled has been seen. Shutdown sets its own flag before cancelled, so the
  // right code of the two is chosen here.
  Failure cancellation() const {
    return fail(control_->shutdown.load() ? "analysis_shutdown" : "analysis_cancelled");
  }

  asio::awaitable<AnalysisOutcome> steps() {
    runtime::Runtime& rt = sup_->rt;
    if (lower(record_.format) != "wav") co_return fail("unsupported_format");  // J1
    // The lambdas given to spawn_blocking capture by reference, which holds because the coroutine
    // awaits each one before its locals go out of scope.
    auto now = co_await runtime::spawn_blocking(rt, [&] {                      // J2
      return audio_now(sup_->tracks_root, record_.id);
    });
    if (!now) co_return now.error();
    const fs::path target = analysis_json_path(record_);
    auto text = co_await runtime::spawn_blocking(rt, [&] { return read_analysis_text(target); });
    if (!text) co_return text.error();  // J3
    std::optional<media::AudioAnalysis> reuse;
    if (*text) {
      // Ties the stored file to the audio as it is now: if the size or time differs from what the
      // file recorded, reuse stays empty and the track is analysed again.
      SidecarExpectation expect{record_.audio, now->size, now->mtime_ms};
      reuse = read_waveform_sidecar(**text, expect);
    }
    {
      std::lock_guard lk(sup_->mutex);  // J4
      // Comes before the reuse below, so a track suspended while its file was being read does not
      // get the stored result either.
      if (sup_->blocked.contains(record_.id)) co_return fail("analysis_cancelled");
    }
    // Comes before the shutdown check: a stored analysis needs no worker, so it can still be
    // served while the supervisor is closing.
    if (reuse) co_return std::move(*reuse);  // J5
    {
      std::lock_guard lk(sup_->mutex);  // J6
      if (sup_->shutting_down) co_return fail("analysis_shutdown");
    }
    // J7: the run lock or the control, whichever comes first.
    for (;;) {
      // The version is read before the conditions are tested. A pulse that lands between the test
      // and the wait then already differs from seen, so changed returns instead of sleeping
      // through it. Reading it afterwards could lose the wake-up.
      const auto seen = sup_->wake.version();
      if (control_->cancelled.load()) co_return cancellation();
      {
        std::lock_guard lk(sup_->mutex);
        // running is the run lock: a flag under the mutex rather than a held mutex, because it has
        // to stay taken across co_await, where the coroutine may resume on another thread.
        if (!sup_->running) {
          sup_->running = true;
          break;
        }
      }
      co_await sup_->wake.changed(seen);
    }
    auto result = co_await with_worker(target);
    {
      std::lock_guard lk(sup_->mutex);
      sup_->running = false;
    }
    // Wakes the jobs waiting for their turn, after running has been cleared. The value 0 carries
    // nothing; waiters react to the version. Each of them tests the flag again under the mutex,
    // and one gets it.
    sup_->wake.set(0);
    co_return result;
  }

  // The blocking step's shared state: it outlives the wait when the job
  // stops waiting, and its stop flag ends the computation.
  struct Computation {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<std::expected<WorkerAnalysis, Failure>> answer;
    bool failed = false;  // the task ended without an answer
  };

  // Computes, checks and stores a new analysis while the caller holds the run lock. Every path
  // leads back to the caller through a return value, and the caller then releases the lock. The
  // target file is replaced by a rename, never written in place.
  asio::awaitable<AnalysisOutcome> with_worker(const fs::path& target) {
    runtime::Runtime& rt = sup_->rt;
    if (control_->cancelled.load()) co_return cancellation();  // W1
    auto comp = std::make_shared<Computation>();
    auto sup = sup_;
    std::string id = record_.id;
    // Posted, not awaited through spawn_blocking, so that the job can stop waiting on a timeout or
    // cancellation. The handler may therefore outlive the job, which is why it captures copies and
    // shared pointers and no references.
    asio::post(rt.blocking_pool(), [comp, sup, id] {  // W2
      std::optional<std::expected<WorkerAnalysis, Failure>> answer;
      bool failed = false;
      // An exception is turned into the failed flag, so the waiting job gets an end in
      // worker_error instead of sleeping until the timeout.
      try {
        answer = analyze_track_file(sup->tracks_root, id, *sup->worker, comp->stop);
      } catch (...) {
        failed = true;
      }
      {
        std::lock_guard lk(comp->mutex);
        comp->answer = std::move(answer);
        comp->failed = failed;
      }
      // Pulsed after the answer has been published under comp->mutex, so the job finds it when it
      // looks again.
      sup->wake.set(0);
    });
    auto timer = std::make_shared<asio::steady_timer>(rt.executor(), sup_->timeout);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        rt.executor(),
        [timer, timed_out, sup]() -> asio::awaitable<void> {
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          // A cancelled wait completes with an error code, so a timer stopped by a finished job
          // does not mark a timeout.
          if (!ec) {
            timed_out->store(true);
            sup->wake.set(0);
          }
        },
        asio::detached);
    std::optional<std::expected<WorkerAnalysis, Failure>> answer;
    std::optional<Failure> stopped;
    // Leaves the loop with either answer or stopped set. The order decides ties: an answer that is
    // ready at the same moment as the timeout is used, and cancellation is reported ahead of a
    // timeout.
    for (;;) {  // W3
      const auto seen = sup_->wake.version();
      {
        std::lock_guard lk(comp->mutex);
        if (comp->failed) {
          stopped = fail("worker_error");
          break;
        }
        if (comp->answer) {
          answer = std::move(comp->answer);
          break;
        }
      }
      if (control_->cancelled.load()) {
        stopped = cancellation();
        break;
      }
      if (timed_out->load()) {
        stopped = fail("analysis_timeout");
        break;
      }
      co_await sup_->wake.changed(seen);
    }
    timer->cancel();
    comp->stop.store(true);  // a computation left behind ends at its next block
    // Cancellation wins even over an answer that has already arrived, so a suspended track does
    // not go on to write its file.
    if (control_->cancelled.load()) co_return cancellation();  // W4
    if (stopped) co_return *stopped;
    if (!*answer) co_return answer->error();
    WorkerAnalysis& worked = **answer;

    // Time has passed between the end of the computation and this point, so the audio is compared
    // with the identity the worker recorded before anything is encoded.
    auto now = co_await runtime::spawn_blocking(rt, [&] {  // W5
      return audio_now(sup_->tracks_root, record_.id);
    });
    if (!now) co_return now.error();
    if (now->size != worked.identity.size || now->mtime_ms != worked.identity.mtime_ms)
      co_return fail("source_changed");
    auto text = write_waveform_sidecar(worked.analysis, worked.identity);  // W6
    if (!text) co_return fail("invalid_worker_result");
    SidecarExpectation expect{record_.audio, worked.identity.size, worked.identity.mtime_ms};
    // Reads the new text back with the same reader that serves stored files. Text that the reader
    // would reject is not written, and the caller is given the decoded copy, so a fresh result
    // matches what a later reuse of the file will return.
    auto back = read_waveform_sidecar(*text, expect);  // W7
    if (!back) co_return fail("invalid_worker_result");

    // Placed beside the target so that the rename stays within one folder. The name is fixed,
    // which works because the run lock lets one job at a time through here.
    const fs::path tmp = fs::path(target.string() + ".tmp");
    auto stored = co_await runtime::spawn_blocking(rt, [&]() -> std::expected<void, Failure> {
      // The slow write and sync come first and the audio and cancel checks after them, which keeps
      // the gap between the last check and the rename short.
      if (auto w = write_tmp_synced(tmp, *text); !w) return w;  // W8
      auto again = audio_now(sup_->tracks_root, record_.id);    // W9
      if (!again) return std::unexpected(again.error());
      if (control_->cancelled.load()) return std::unexpected(cancellation());
      if (again->size != worked.identity.size || again->mtime_ms != worked.identity.mtime_ms)
        return std::unexpected(fail("source_changed"));
      // rename replaces the target in one step: a reader sees either the old file or the complete
      // new one.
      if (::rename(tmp.c_str(), target.c_str()) != 0)  // W10
        return std::unexpected(analysis_failed_error());
      sync_folder(target.parent_path());
      // A cancellation that arrived during the rename is turned into a failure here, so the
      // cleanup below also removes the file just put in place.
      if (control_->cancelled.load()) return std::unexpected(cancellation());  // W11
      return {};
    });
    if (!stored) {  // W12
      co_await runtime::spawn_blocking(rt, [&] {
        ::unlink(tmp.c_str());
        // On cancellation the target goes as well, whether or not the rename was reached. On any
        // other failure it stays: a previous file there is left as it was.
        if (control_->cancelled.load()) ::unlink(target.c_str());
      });
      if (control_->cancelled.load()) co_return cancellation();
      co_return stored.error();
    }
    co_return std::move(*back);
  }

  TrackRecord record_;
  std::shared_ptr<AnalysisSupervisor> sup_;
  std::shared_ptr<AnalysisJobControl> control_;
  std::uint64_t generation_;
};

// Takes the shared state by value, so a waiter keeps it alive after the job's entry has left the
// map. Each waiter gets a copy of the outcome, since others may still be reading it.
asio::awaitable<AnalysisOutcome> await_outcome(std::shared_ptr<AnalysisJobShared> shared) {
  co_await shared->done.wait_until([](bool d) { return d; });
  std::lock_guard lk(shared->mutex);
  co_return *shared->outcome;
}

// Wraps a result that is known at once in an awaitable, for request_track_analysis, which is a
// plain function and not a coroutine.
asio::awaitable<AnalysisOutcome> ready_outcome(AnalysisOutcome outcome) {
  co_return outcome;
}

// Guarantees that waiters are released: an exception from the job becomes a worker_error outcome,
// and done is set after the outcome is stored. Without the catch, callers of await_outcome would
// wait for ever.
asio::awaitable<void> drive(std::shared_ptr<Job> job, std::shared_ptr<AnalysisJobShared> shared) {
  AnalysisOutcome outcome;
  try {
    outcome = co_await job->run();
  } catch (...) {
    outcome = track_analysis_error("worker_error", "track analysis unavailable");
  }
  {
    std::lock_guard lk(shared->mutex);
    shared->outcome = std::move(outcome);
  }
  shared->done.set(true);
}

void cancel_analysis_job(AnalysisSupervisor& sup, AnalysisJobControl& control) {
  // The flag must be set before the pulse. The other way round, a job could wake, find itself not
  // cancelled and go back to sleep.
  control.cancelled.store(true);
  sup.wake.set(0);
}

}  // namespace

TrackAnalysisError track_analysis_error(std::string code, std::string message) {
  return {std::move(code), std::move(message)};
}

TrackAnalysisError analysis_failed_error() {
  return {"analysis_failed", "track analysis unavailable"};
}

std::string_view track_analysis_message(std::string_view code) {
  if (code == "unsupported_format") return "track format does not support waveform analysis";
  if (code == "analysis_too_large") return "track is too large for waveform analysis";
  if (code == "non_finite_sample") return "track contains invalid floating-point samples";
  if (code == "source_changed") return "track audio changed during analysis";
  if (code == "analysis_cancelled") return "track analysis cancelled";
  if (code == "analysis_shutdown") return "track analysis is shutting down";
  return "track analysis unavailable";
}

// Codes that describe a fault in the audio itself, for which the detailed text is worth showing. A
// code not listed here has its message replaced by the general one for that code.
bool track_analysis_keeps_reason(std::string_view code) {
  static constexpr std::string_view kRefusals[] = {
      // The analysis's own limits on the audio.
      "too_many_channels", "unsupported_depth", "bad_bucket_limit",
      // The WAV reader's codes.
      "header_too_short", "not_riff", "not_wave", "streaming_size", "bad_riff_size",
      "truncated_container", "trailing_bytes", "truncated_chunk_header", "truncated_chunk",
      "missing_chunk_pad", "duplicate_fmt", "bad_fmt", "bad_extensible_fmt", "unsupported_codec",
      "duplicate_data", "missing_fmt", "missing_data", "bad_channels", "bad_sample_rate",
      "bad_bit_depth", "bad_valid_bits", "bad_block_align", "bad_byte_rate", "empty_data",
      "unaligned_data", "bad_duration"};
  return std::find(std::begin(kRefusals), std::end(kRefusals), code) != std::end(kRefusals);
}

std::expected<media::AudioAnalysis, TrackAnalysisError> InProcessAnalysisWorker::analyze(
    int fd, const std::atomic<bool>& stop) {
  auto a = media::waveform_buckets_fd(fd, media::kMaxPeakBuckets, &stop);
  if (!a) {
    // Read failures and the like keep no cause: only a refusal of the audio
    // says why.
    std::string code(a.error().code);
    std::string message = track_analysis_keeps_reason(code) ? a.error().text() : std::string();
    return std::unexpected(track_analysis_error(std::move(code), std::move(message)));
  }
  return std::move(*a);
}

AnalysisSupervisor::AnalysisSupervisor(runtime::Runtime& rt, fs::path tracks_root,
                                       std::shared_ptr<AnalysisWorker> worker)
    : rt(rt), tracks_root(std::move(tracks_root)), worker(std::move(worker)) {}

std::shared_ptr<AnalysisSupervisor> new_analysis_supervisor(runtime::Runtime& rt,
                                                            fs::path tracks_root) {
  return std::make_shared<AnalysisSupervisor>(rt, std::move(tracks_root),
                                              std::make_shared<InProcessAnalysisWorker>());
}

// The analysis file lives in the same folder as the audio. A bare file name without a folder gives
// a relative path made of the analysis name alone.
fs::path analysis_json_path(const TrackRecord& record) {
  fs::path audio(record.file_path);
  return audio.has_parent_path() ? audio.parent_path() / kAnalysisFileName
                                 : fs::path(kAnalysisFileName);
}

// Not a coroutine, so blocking, joining or registering happens during the call itself, before the
// returned awaitable is awaited. A second request for a registered track joins the running job,
// and its own record is not used.
asio::awaitable<AnalysisOutcome> request_track_analysis(std::shared_ptr<AnalysisSupervisor> sup,
                                                        TrackRecord record) {
  std::shared_ptr<AnalysisJobShared> shared;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lk(sup->mutex);
    if (sup->blocked.contains(record.id)) {
      return ready_outcome(track_analysis_error("analysis_cancelled", "track analysis cancelled"));
    }
    if (auto it = sup->jobs.find(record.id); it != sup->jobs.end()) {
      // Creating the awaitable under the lock does not wait under it: the coroutine body starts
      // when it is first awaited, after the guard is gone.
      return await_outcome(it->second.outcome);
    }
    // Increases under the mutex and is not reused, which lets a finishing job tell its own entry
    // from a later one for the same id.
    const std::uint64_t generation = ++sup->last_generation;
    auto control = std::make_shared<AnalysisJobControl>();
    shared = std::make_shared<AnalysisJobShared>();
    // Copied out first because the record is moved into the job on the next step.
    std::string id = record.id;
    job = std::make_shared<Job>(std::move(record), sup, control, generation);
    sup->jobs.emplace(std::move(id), AnalysisSupervisor::Entry{control, generation, shared});
  }
  asio::co_spawn(sup->rt.executor(), drive(job, shared), asio::detached);
  return await_outcome(shared);
}

void spawn_track_analysis(
    std::shared_ptr<AnalysisSupervisor> sup, TrackRecord record,
    std::function<asio::awaitable<void>(TrackRecord, media::AudioAnalysis)> follow_up) {
  // The request is made here, outside the spawned coroutine, so the job is already registered when
  // this function returns and a suspend that follows will find it.
  auto pending =
      std::make_shared<asio::awaitable<AnalysisOutcome>>(request_track_analysis(sup, record));
  asio::co_spawn(
      sup->rt.executor(),
      [pending, record = std::move(record),
       follow_up = std::move(follow_up)]() mutable -> asio::awaitable<void> {
        AnalysisOutcome outcome = co_await std::move(*pending);
        // A failed analysis ends here without notice; follow_up runs on success, and an empty
        // function is allowed.
        if (auto* a = std::get_if<media::AudioAnalysis>(&outcome); a && follow_up) {
          co_await follow_up(std::move(record), std::move(*a));
        }
      },
      asio::detached);
}

// When this completes, the track's registered job has ended and new requests are refused until
// resume_track_analysis is called. Without a job it returns after blocking the id.
asio::awaitable<void> suspend_track_analysis(std::shared_ptr<AnalysisSupervisor> sup,
                                             std::string track_id) {
  {
    std::lock_guard lk(sup->mutex);
    // Blocking comes before the lookup: a request that got in earlier is found in jobs below, and
    // a later one is refused, so none slips between the two.
    sup->blocked.insert(track_id);
  }
  // Copied out so that the mutex is free during the wait; the job needs that same mutex to remove
  // its entry.
  std::optional<AnalysisSupervisor::Entry> entry;
  {
    std::lock_guard lk(sup->mutex);
    if (auto it = sup->jobs.find(track_id); it != sup->jobs.end()) entry = it->second;
  }
  if (entry) {
    cancel_analysis_job(*sup, *entry->control);
    co_await await_outcome(entry->outcome);
  }
}

void resume_track_analysis(AnalysisSupervisor& sup, std::string_view track_id) {
  std::lock_guard lk(sup.mutex);
  sup.blocked.erase(std::string(track_id));
}

asio::awaitable<void> shutdown_analysis_supervisor(std::shared_ptr<AnalysisSupervisor> sup) {
  std::map<std::string, AnalysisSupervisor::Entry> taken;
  {
    std::lock_guard lk(sup->mutex);
    sup->shutting_down = true;
    // Taking the whole map leaves it empty for the finishing jobs, which accept that their entry
    // is gone. A request made later still registers, but ends in analysis_shutdown unless a stored
    // file can answer it.
    taken.swap(sup->jobs);
  }
  for (auto& [id, entry] : taken) {
    // Set before the cancel flag, so a job that sees itself cancelled reports analysis_shutdown
    // rather than analysis_cancelled.
    entry.control->shutdown.store(true);
    cancel_analysis_job(*sup, *entry.control);
  }
  // A second loop, after all jobs have been cancelled, so they wind down side by side instead of
  // one after another.
  for (auto& [id, entry] : taken) co_await await_outcome(entry.outcome);
}

// Gives callers with the same key the same mutex. The caller must keep the returned pointer for as
// long as it holds or waits for the lock; once dropped, the entry may be removed and the next
// caller gets a new mutex.
std::shared_ptr<runtime::AsyncMutex> track_lock_for(std::string_view key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> registry;
  std::lock_guard lk(registry_mutex);
  // A count of 1 means that the registry holds the last reference. New references are handed out
  // under registry_mutex, so the count cannot rise during the sweep, and the map does not grow
  // with keys no longer in use.
  std::erase_if(registry, [](const auto& kv) { return kv.second.use_count() == 1; });
  auto it = registry.find(key);
  if (it == registry.end()) {
    it = registry.emplace(std::string(key), std::make_shared<runtime::AsyncMutex>()).first;
  }
  return it->second;
}

}  // namespace vorel::library
