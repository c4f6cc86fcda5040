#pragma once

// The generation queue's one shared object: its services (store, engine
// adapter, clock, id source, sleeper), its state under one plain lock, and
// the asynchronous locks that order its work.
//
// Run loop: there is no long-lived scheduler. start_step() marks the first
// pending entry running and spawns one take task for it; the take task
// saves, starts the engine job, republishes the snapshot every 500 ms while
// the job runs, records the outcome (finish step) and runs start_step()
// again.
//
// Locks, always taken in this order: admission permit (which passes the
// admission gate and gives it back), admission gate, save lock, state lock;
// the start lock before the state lock. The state lock is never held across
// a wait: saves, engine calls, listeners and timers run after it is given
// back.
//
// Saves that fail: every changing operation that saves undoes its own
// change (found by id; what a take task changed meanwhile stays) and
// publishes nothing, so an answered failure never takes effect later.
//
// Threading: every member may be called from any runtime thread. Lifetime:
// shared by the queue service, the verb handlers and the take tasks;
// permits and engine holds refer to it weakly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorel/contract/queue_records.hpp"
#include "vorel/queue/document.hpp"
#include "vorel/queue/error.hpp"
#include "vorel/queue/rules.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/watch.hpp"

namespace vorel::queue {

class QueueStore;
class QueueEngineAdapter;
class QueueCore;

using SnapshotListener = std::function<void(const contract::QueueSnapshot&)>;
using Clock = std::function<std::int64_t()>;
using IdSource = std::function<std::string()>;
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t system_clock_ms();
// A timer wait on the calling coroutine's executor.
Sleeper timer_sleeper();

inline constexpr const char* kInterruptedCode = "interrupted";
inline constexpr const char* kInterruptedMessage = "Vorel closed before this take finished";
inline constexpr const char* kRecoveredNotice =
    "Interrupted work was recovered; review it before resuming.";
inline constexpr const char* kCorruptNotice = "Queue data was corrupt; recovery is paused.";
inline constexpr const char* kClosedNotice = "Vorel closed with unfinished work.";
inline constexpr const char* kStopNotice = "A previous Vorel session closed with unfinished work.";
inline constexpr const char* kPausedNow = "Queue paused.";
inline constexpr const char* kPausedAfterTake = "Paused after the current take.";

contract::JobError interrupted_take_error();

struct QueueState {
  std::optional<boost::asio::any_io_executor> executor;  // where take tasks run
  QueueDocument document;
  std::vector<std::pair<std::uint64_t, SnapshotListener>> listeners;
  std::optional<std::string> running_id;
  std::set<std::string> cancel_requested;
  std::set<std::string> cancel_sent;
  // Set true by the running take task as its last act.
  std::shared_ptr<runtime::Watch<bool>> running_done;
  std::uint32_t engine_holds = 0;
  std::uint32_t admissions = 0;
  std::uint64_t next_listener_id = 0;
  bool loaded = false;  // the document was loaded and recovered
  bool started = false;
  bool stopping = false;

  // The first entry with the id.
  contract::QueueEntry* find(const std::string& id);
  // Index of the pending, non-comparison entry with the id, or NotPending /
  // ComparisonCandidate.
  std::expected<std::size_t, QueueError> find_waiting_entry(const std::string& id);
  // The entry's job id when present and not empty.
  std::optional<std::string> job_id_of(const std::string& id);
  // True (and recorded) when a cancel was asked for the id and none sent yet.
  bool claim_engine_cancel(const std::string& id);
  void hand_over_blueprint(const std::string& id, const std::optional<std::string>& blueprint);
  void release_group_blueprint(const std::string& id);
};

// Recovery of a freshly loaded document: running takes become interrupted,
// the queue pauses with the matching notice. Gives the document and
// whether it must be saved.
std::pair<QueueDocument, bool> recover_loaded_document(QueueDocument doc, bool corrupt, bool dirty,
                                                       bool refused, const Clock& clock);

// An admission permit or an engine hold. While it exists the matching
// count of the queue state stays raised; dropping it gives it back once.
class QueuePermit {
 public:
  QueuePermit() = default;
  QueuePermit(std::weak_ptr<QueueCore> core, bool engine_hold)
      : core_(std::move(core)), engine_hold_(engine_hold), held_(true) {}
  QueuePermit(QueuePermit&& o) noexcept
      : core_(std::move(o.core_)),
        engine_hold_(o.engine_hold_),
        held_(std::exchange(o.held_, false)) {}
  QueuePermit& operator=(QueuePermit&& o) noexcept;
  QueuePermit(const QueuePermit&) = delete;
  QueuePermit& operator=(const QueuePermit&) = delete;
  ~QueuePermit() { give_back(); }
  void give_back();

 private:
  std::weak_ptr<QueueCore> core_;
  bool engine_hold_ = false;
  bool held_ = false;
};

class QueueCore : public std::enable_shared_from_this<QueueCore> {
 public:
  struct Options {
    Clock clock;         // default: system_clock_ms
    IdSource id_source;  // default: random version-4 UUIDs
    Sleeper sleeper;     // default: timer_sleeper
    // Where take tasks run; default: the executor of the coroutine that
    // starts the queue.
    std::optional<boost::asio::any_io_executor> executor;
  };

  static std::shared_ptr<QueueCore> create(std::shared_ptr<QueueStore> store,
                                           std::shared_ptr<QueueEngineAdapter> adapter,
                                           Options options = {});

  // Runs `f(QueueState&)` under the state lock; `f` must not wait.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lk(mutex_);
    return f(state_);
  }

  std::int64_t now() const { return clock_(); }
  std::string new_id() const { return id_source_(); }
  const Sleeper& sleeper() const { return sleeper_; }
  const std::shared_ptr<QueueEngineAdapter>& adapter() const { return adapter_; }
  const std::shared_ptr<QueueStore>& store() const { return store_; }

  // Snapshot and publication.
  contract::QueueSnapshot snapshot();
  void subscribe(SnapshotListener listener);
  void publish();
  boost::asio::awaitable<std::expected<void, QueueError>> save_document();
  // Saves; on failure runs `undo` under the state lock and gives the error;
  // else publishes and gives the snapshot built after publication.
  boost::asio::awaitable<std::expected<contract::QueueSnapshot, QueueError>> save_and_publish(
      std::function<void(QueueState&)> undo = {});

  // The run loop.
  void start_step();
  bool take_running();

  // Start (loads once; a failed start may be run again) and stop.
  boost::asio::awaitable<std::expected<contract::QueueSnapshot, QueueError>> start();
  boost::asio::awaitable<std::expected<void, QueueError>> stop();

  // Admission gate, permits and engine holds.
  boost::asio::awaitable<std::expected<runtime::AsyncMutex::Guard, QueueError>> pass_gate();
  boost::asio::awaitable<std::expected<QueuePermit, QueueError>> take_admission();
  boost::asio::awaitable<std::expected<QueuePermit, QueueError>> begin_engine_change_hold();
  boost::asio::awaitable<std::expected<QueuePermit, QueueError>> begin_compatibility_proof_hold();
  // Pauses ("Queue paused." or "Paused after the current take.").
  boost::asio::awaitable<std::expected<contract::QueueSnapshot, QueueError>> pause();

  // Inserts the items at the end of the list (caller holds the gate), saves
  // and publishes, then runs the start step.
  boost::asio::awaitable<std::expected<contract::QueueSnapshot, QueueError>> insert_batch(
      std::vector<InsertionItem> items);

  // Called by permits.
  void permit_given_back(bool engine_hold);

 private:
  QueueCore(std::shared_ptr<QueueStore> store, std::shared_ptr<QueueEngineAdapter> adapter,
            Options options);

  boost::asio::awaitable<void> take_task(std::string id,
                                         std::shared_ptr<runtime::Watch<bool>> done);
  boost::asio::awaitable<void> run_take(const std::string& id);
  boost::asio::awaitable<void> fail_take(const std::string& id, std::string message,
                                         std::optional<std::string> code);
  boost::asio::awaitable<void> finish_or_fail(const std::string& id,
                                              std::optional<contract::JobState> outcome);
  boost::asio::awaitable<std::expected<void, QueueError>> finish_take(
      const std::string& id, std::optional<contract::JobState> outcome);
  std::expected<QueuePermit, QueueError> take_hold_locked(std::optional<std::string> refusal);

  std::shared_ptr<QueueStore> store_;
  std::shared_ptr<QueueEngineAdapter> adapter_;
  Clock clock_;
  IdSource id_source_;
  Sleeper sleeper_;
  std::optional<boost::asio::any_io_executor> executor_;

  std::mutex mutex_;
  QueueState state_;
  bool needs_save_ = false;  // under start_lock_
  runtime::AsyncMutex gate_;
  runtime::AsyncMutex save_lock_;
  runtime::AsyncMutex start_lock_;
  std::shared_ptr<runtime::Watch<std::uint64_t>> change_ =
      std::make_shared<runtime::Watch<std::uint64_t>>(0);
};

}  // namespace vorel::queue
