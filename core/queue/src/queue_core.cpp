/*
 * Runs the queue one take at a time over an entry list held in memory and saved as it changes.
 * start loads and repairs the document, start_step marks the first pending entry running and
 * spawns take_task, and run_take drives the engine job until finish_take records the result;
 * take_task then tries the next entry. The state sits behind mutex_, which is released before any
 * wait, save or listener call. pause, insert_batch and the requests for permits pass gate_ first,
 * and permits keep engine changes and admissions apart.
 */
#include "vorel/queue/queue_core.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorel/queue/adapter.hpp"
#include "vorel/queue/store.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/random.hpp"

// g++ 12 mistakes the coroutine frame allocation of some awaitables for a
// mismatched new/delete pair once they are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorel::queue {

namespace asio = boost::asio;
using contract::JobError;
using contract::JobState;
using contract::JobStatus;
using contract::QueueEntry;
using contract::QueueEntryStatus;
using contract::QueueSnapshot;

namespace {

constexpr std::string_view kQueueCoreLogTarget = "vorel_queue::scheduler";

QueueError store_error(const QueueStoreError& e) {
  return QueueError::of(QueueError::Kind::Store, e.text());
}

// Nobody awaits the task, so an exception that escapes it ends here as a log line.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      storage::log_error(kQueueCoreLogTarget, "queue task failed", {{"error", std::string(x.what())}});
    } catch (...) {
      storage::log_error(kQueueCoreLogTarget, "queue task failed", {});
    }
  });
}

}  // namespace

std::int64_t system_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives a negative count, which becomes 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Sleeper timer_sleeper() {
  return [](std::chrono::milliseconds ms) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
}

JobError interrupted_take_error() {
  return JobError{kInterruptedCode, kInterruptedMessage, {}};
}

// ---- state operations ----

QueueEntry* QueueState::find(const std::string& id) {
  for (auto& e : document.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Status is tested before the comparison, so a running candidate gives NotPending and only a
// waiting one gives ComparisonCandidate. The index is good only while the caller keeps the lock,
// since the list can shift afterwards.
std::expected<std::size_t, QueueError> QueueState::find_waiting_entry(const std::string& id) {
  for (std::size_t i = 0; i < document.entries.size(); ++i) {
    const auto& e = document.entries[i];
    if (e.id != id) continue;
    if (e.status != QueueEntryStatus::Pending) break;
    if (e.comparison) return std::unexpected(QueueError::of(QueueError::Kind::ComparisonCandidate));
    return i;
  }
  return std::unexpected(QueueError::of(QueueError::Kind::NotPending, id));
}

std::optional<std::string> QueueState::job_id_of(const std::string& id) {
  const QueueEntry* e = find(id);
  if (!e || !e->job_id || e->job_id->empty()) return std::nullopt;
  return e->job_id;
}

// True once per take: a cancel must have been asked for and not yet sent, and the answer marks it
// sent. stop and run_take both ask, so whichever comes first sends the engine cancel and the other
// leaves it. Test and mark must happen under one lock; finish_take clears both.
bool QueueState::claim_engine_cancel(const std::string& id) {
  if (!cancel_requested.contains(id) || cancel_sent.contains(id)) return false;
  cancel_sent.insert(id);
  return true;
}

// Gives the blueprint of a candidate whose job ended to its waiting partner, and run_take later
// passes it to the engine. Nothing happens without a blueprint, for a plain take, or when no other
// entry of the group is pending.
void QueueState::hand_over_blueprint(const std::string& id,
                                     const std::optional<std::string>& blueprint) {
  if (!blueprint) return;
  const QueueEntry* e = find(id);
  if (!e || !e->comparison) return;
  std::string group = e->comparison->group_id;
  for (auto& other : document.entries) {
    if (other.id != id && other.status == QueueEntryStatus::Pending && other.comparison &&
        other.comparison->group_id == group) {
      other.comparison->internal_blueprint = blueprint;
      return;
    }
  }
}

// Drops the group's blueprints once no member is waiting or running. With one candidate done and
// the other pending, the first loop returns and the blueprint stays; when the second ends, both
// entries lose theirs.
void QueueState::release_group_blueprint(const std::string& id) {
  const QueueEntry* e = find(id);
  if (!e || !e->comparison) return;
  std::string group = e->comparison->group_id;
  for (const auto& m : document.entries) {
    if (m.comparison && m.comparison->group_id == group &&
        (m.status == QueueEntryStatus::Pending || m.status == QueueEntryStatus::Running))
      return;
  }
  for (auto& m : document.entries) {
    if (m.comparison && m.comparison->group_id == group) m.comparison->internal_blueprint.reset();
  }
}

// Prepares a loaded document for the run loop and says whether it must be saved. No take has been
// started yet at this point, so an entry still marked running is left from an earlier run: it
// becomes interrupted, and the queue is paused.
std::pair<QueueDocument, bool> recover_loaded_document(QueueDocument doc, bool corrupt, bool dirty,
                                                       bool refused, const Clock& clock) {
  auto unfinished = [&] {
    for (const auto& e : doc.entries) {
      if (e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running)
        return true;
    }
    return false;
  };
  // With nothing pending or running the closing notice has no work to hold back, so the queue
  // opens unpaused. This must come before the loop below, which turns running entries into
  // interrupted ones and would hide them from unfinished.
  if (doc.paused && doc.pause_reason == kClosedNotice && !unfinished()) {
    doc.paused = false;
    doc.pause_reason.reset();
    dirty = true;
  }
  bool needs_save = dirty || corrupt;
  bool interrupted = refused;
  for (auto& e : doc.entries) {
    if (e.status != QueueEntryStatus::Running) continue;
    std::int64_t now = clock();
    e.status = QueueEntryStatus::Interrupted;
    e.finished_at = now;
    e.updated_at = now;
    e.error = interrupted_take_error();
    needs_save = true;
    interrupted = true;
  }
  if (corrupt || interrupted) {
    doc.paused = true;
    doc.pause_reason = corrupt ? kCorruptNotice : kRecoveredNotice;
  }
  return {std::move(doc), needs_save};
}

// ---- permits ----

QueuePermit& QueuePermit::operator=(QueuePermit&& o) noexcept {
  // The permit being overwritten is given back first, and held_ moves across by exchange, so each
  // count is returned once. Without this test, a self-assignment would give the permit away.
  if (this != &o) {
    give_back();
    core_ = std::move(o.core_);
    engine_hold_ = o.engine_hold_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void QueuePermit::give_back() {
  if (!held_) return;
  held_ = false;
  if (auto core = core_.lock()) core->permit_given_back(engine_hold_);
}

void QueueCore::permit_given_back(bool engine_hold) {
  {
    std::lock_guard lk(mutex_);
    auto& count = engine_hold ? state_.engine_holds : state_.admissions;
    if (count > 0) --count;
  }
  // Wakes stop, which waits for both counts to reach zero.
  change_->set(change_->get() + 1);
  // Engine holds block start_step, so entries that waited for this one are tried now; admissions
  // do not block it. The call comes after the lock is released because start_step takes it again.
  if (engine_hold) start_step();
}

// ---- construction ----

QueueCore::QueueCore(std::shared_ptr<QueueStore> store, std::shared_ptr<QueueEngineAdapter> adapter,
                     Options options)
    : store_(std::move(store)),
      adapter_(std::move(adapter)),
      clock_(options.clock ? std::move(options.clock) : Clock(system_clock_ms)),
      id_source_(options.id_source ? std::move(options.id_source)
                                   : IdSource([] { return storage::random_uuid_v4(); })),
      sleeper_(options.sleeper ? std::move(options.sleeper) : timer_sleeper()),
      executor_(std::move(options.executor)) {}

std::shared_ptr<QueueCore> QueueCore::create(std::shared_ptr<QueueStore> store,
                                             std::shared_ptr<QueueEngineAdapter> adapter,
                                             Options options) {
  // The core has to live in a shared_ptr: take_task calls shared_from_this, and permits are built
  // from weak_from_this.
  return std::shared_ptr<QueueCore>(
      new QueueCore(std::move(store), std::move(adapter), std::move(options)));
}

// ---- snapshot and publication ----

QueueSnapshot QueueCore::snapshot() {
  // Entries, pause and active id are copied in one locked block, so they belong together. The live
  // job state is asked for afterwards without the lock and may be slightly newer.
  QueueSnapshot s;
  {
    std::lock_guard lk(mutex_);
    s.paused = state_.document.paused;
    s.pause_reason = state_.document.pause_reason;
    s.entries = state_.document.entries;
    s.active_id = state_.running_id;
  }
  // Only this copy loses the blueprint; the stored entry keeps it for the partner take.
  for (auto& e : s.entries) {
    if (e.comparison) e.comparison->internal_blueprint.reset();
  }
  if (s.active_id) {
    for (auto& e : s.entries) {
      if (e.id != *s.active_id) continue;
      if (e.job_id && !e.job_id->empty()) e.job = adapter_->live_job_state(*e.job_id);
      break;
    }
  }
  if (s.pause_reason && s.pause_reason->empty()) s.pause_reason.reset();
  for (const auto& e : s.entries) s.pending_count += e.status == QueueEntryStatus::Pending;
  return s;
}

void QueueCore::subscribe(SnapshotListener listener) {
  std::lock_guard lk(mutex_);
  state_.listeners.emplace_back(state_.next_listener_id++, std::move(listener));
}

void QueueCore::publish() {
  QueueSnapshot s = snapshot();
  std::vector<std::pair<std::uint64_t, SnapshotListener>> listeners;
  {
    std::lock_guard lk(mutex_);
    listeners = state_.listeners;
  }
  // Listeners run one after another on the caller's thread, from a copied list and without the
  // lock, so a listener may itself call subscribe or snapshot.
  for (auto& [id, listener] : listeners) {
    try {
      listener(s);
    } catch (...) {
      // A failing listener is abandoned for this snapshot only.
    }
  }
}

asio::awaitable<std::expected<void, QueueError>> QueueCore::save_document() {
  // The copy below is taken only once this lock is held. Taken earlier, a save that had to wait
  // could write an older document over a newer one.
  auto guard = co_await save_lock_.lock();
  QueueDocument copy;
  {
    std::lock_guard lk(mutex_);
    copy = state_.document;
  }
  auto saved = co_await store_->save(std::move(copy));
  if (!saved) co_return std::unexpected(store_error(saved.error()));
  co_return std::expected<void, QueueError>();
}

asio::awaitable<std::expected<QueueSnapshot, QueueError>> QueueCore::save_and_publish(
    std::function<void(QueueState&)> undo) {
  auto saved = co_await save_document();
  if (!saved) {
    // The caller changed the state before the save, so a failure takes that back here. Other tasks
    // may have changed it during the save, so an undo must touch only what its own call did.
    if (undo) {
      std::lock_guard lk(mutex_);
      undo(state_);
    }
    co_return std::unexpected(saved.error());
  }
  publish();
  co_return snapshot();
}

// ---- run loop ----

bool QueueCore::take_running() {
  std::lock_guard lk(mutex_);
  return state_.running_id.has_value();
}

// Starts the first pending entry in list order, or does nothing when a condition forbids it, so it
// may be called at any time without the lock. The checks and the marking share one locked block,
// which keeps two concurrent calls from both starting a take.
void QueueCore::start_step() {
  std::string id;
  std::shared_ptr<runtime::Watch<bool>> done;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mutex_);
    auto& s = state_;
    // running_id is cleared by finish_take, running_done only when take_task ends. Testing both
    // keeps a second take out while a failed finish is still being recorded.
    if (!s.started || s.stopping || s.engine_holds > 0 || s.document.paused || s.running_id ||
        s.running_done || !s.executor)
      return;
    std::int64_t now = clock_();
    QueueEntry* next = nullptr;
    for (auto& e : s.document.entries) {
      if (e.status == QueueEntryStatus::Pending) {
        next = &e;
        break;
      }
    }
    if (!next) return;
    next->status = QueueEntryStatus::Running;
    next->started_at = now;
    next->updated_at = now;
    done = std::make_shared<runtime::Watch<bool>>(false);
    s.running_id = next->id;
    s.running_done = done;
    id = next->id;
    ex = *s.executor;
  }
  spawn_detached(ex, take_task(std::move(id), std::move(done)));
}

asio::awaitable<void> QueueCore::take_task(std::string id,
                                           std::shared_ptr<runtime::Watch<bool>> done) {
  // Keeps the core alive until the task ends, even if its owners let go of it.
  auto self = shared_from_this();
  co_await run_take(id);
  bool paused;
  {
    std::lock_guard lk(mutex_);
    // Cleared before the watch is set, so a stop woken by it finds no take left, and start_step
    // below is free to pick the next entry.
    state_.running_done.reset();
    paused = state_.document.paused;
  }
  done->set(true);
  if (!paused) start_step();
}

// Turns a failure into an error outcome and sends it down the normal finish path, so the rules for
// stopping and cancelling apply to it too. Progress comes from the job recorded on the entry, or
// is 0 without one.
asio::awaitable<void> QueueCore::fail_take(const std::string& id, std::string message,
                                           std::optional<std::string> code) {
  double progress = 0;
  {
    std::lock_guard lk(mutex_);
    if (const QueueEntry* e = state_.find(id); e && e->job) progress = e->job->progress;
  }
  JobState outcome;
  outcome.status = JobStatus::Error;
  outcome.progress = progress;
  outcome.error = JobError{code.value_or("queue_engine_error"), std::move(message), {}};
  co_await finish_or_fail(id, std::move(outcome));
}

asio::awaitable<void> QueueCore::finish_or_fail(const std::string& id,
                                                std::optional<JobState> outcome) {
  auto finished = co_await finish_take(id, std::move(outcome));
  if (finished) co_return;
  // The finish's save failed: record that failure instead; a second failed
  // save is dropped.
  double progress = 0;
  {
    std::lock_guard lk(mutex_);
    if (const QueueEntry* e = state_.find(id); e && e->job) progress = e->job->progress;
  }
  // The second pass overwrites the first: an entry that had become Done ends as Failed with the
  // save error's text and the queue paused, or as Interrupted when the queue is stopping.
  JobState second;
  second.status = JobStatus::Error;
  second.progress = progress;
  second.error = JobError{"queue_engine_error", finished.error().text(), {}};
  (void)co_await finish_take(id, std::move(second));
}

// Each return goes through finish_or_fail, directly or by fail_take, because that is what clears
// running_id. The running status is saved before the engine starts, so after a crash
// recover_loaded_document finds the entry and marks it interrupted.
asio::awaitable<void> QueueCore::run_take(const std::string& id) {
  // 1. Save the running status.
  if (auto saved = co_await save_document(); !saved) {
    co_await fail_take(id, saved.error().text(), std::nullopt);
    co_return;
  }
  publish();

  // 2, 3. Stopping, or the entry gone; else what the engine needs.
  std::optional<std::string> blueprint;
  std::optional<std::string> comparison_failure;
  json::Value request;
  std::optional<contract::QueueTarget> target;
  enum { Go, Stopping, Gone } path = Go;
  {
    std::lock_guard lk(mutex_);
    const QueueEntry* e = state_.find(id);
    if (state_.stopping) {
      path = Stopping;
    } else if (!e) {
      path = Gone;
    } else {
      if (e->comparison && e->comparison->internal_blueprint &&
          !e->comparison->internal_blueprint->empty())
        blueprint = e->comparison->internal_blueprint;
      if (e->comparison) {
        // A finished member of the same group means this is the later candidate, which needs the
        // blueprint handed over to it; without one the take fails before the engine is asked. The
        // first candidate finds no finished partner and runs without a blueprint.
        for (const auto& other : state_.document.entries) {
          if (&other == e || !other.comparison ||
              other.comparison->group_id != e->comparison->group_id || !is_finished(other.status))
            continue;
          if (!blueprint)
            comparison_failure = "comparison blueprint is unavailable; abandon this pair";
          break;
        }
      }
      // Copied out because the entry pointer is good only under the lock: insertions and trims can
      // move the entries during the engine call. Step 5 therefore looks the entry up again.
      request = e->request;
      target = e->target;
    }
  }
  if (path != Go) {
    // Interrupted while stopping; for a vanished entry only the running
    // state is cleared.
    co_await finish_or_fail(id, std::nullopt);
    co_return;
  }
  if (comparison_failure) {
    co_await fail_take(id, *comparison_failure, std::nullopt);
    co_return;
  }

  // 4. Start the engine job.
  auto started = co_await adapter_->start_take(std::move(request), blueprint, target);
  if (!started) {
    co_await fail_take(id, started.error().message, started.error().code);
    co_return;
  }
  const std::string job_id = *started;

  // 5. Record the job id.
  {
    std::lock_guard lk(mutex_);
    if (QueueEntry* e = state_.find(id)) {
      e->job_id = job_id;
      e->updated_at = clock_();
    }
  }
  if (auto saved = co_await save_document(); !saved) {
    // The take is recorded failed; its engine job must not run on unseen.
    bool cancel;
    {
      std::lock_guard lk(mutex_);
      // Entered although nobody asked, because claim_engine_cancel answers true only for a
      // requested cancel. If stop has already sent one, it answers false and no second goes out.
      state_.cancel_requested.insert(id);
      cancel = state_.claim_engine_cancel(id);
    }
    if (cancel) (void)co_await adapter_->cancel_job(job_id);
    co_await fail_take(id, saved.error().text(), std::nullopt);
    co_return;
  }
  publish();

  // 6. A cancel asked before the job id existed.
  bool cancel;
  {
    std::lock_guard lk(mutex_);
    cancel = state_.claim_engine_cancel(id);
  }
  if (cancel) {
    if (auto c = co_await adapter_->cancel_job(job_id); !c) {
      co_await fail_take(id, c.error().message, c.error().code);
      co_return;
    }
  }

  // 7. Wait for the job, republishing every 500 ms. The engine wait and the
  // ticker run as tasks of their own and ring one bell; nothing is
  // cancelled, so the engine wait is never restarted.
  struct WaitBox {
    std::mutex mutex;
    std::optional<std::expected<JobState, EngineFailure>> result;
    std::atomic<std::uint64_t> ticks = 0;
    std::atomic<bool> over = false;
    runtime::Watch<std::uint64_t> bell{0};
    void ring() { bell.set(bell.get() + 1); }
  };
  // Both tasks and this coroutine share ownership of the box. The ticker may still be asleep when
  // run_take returns, and it reads the box once more on waking.
  auto box = std::make_shared<WaitBox>();
  auto ex = co_await asio::this_coro::executor;
  spawn_detached(ex,
                 [](std::shared_ptr<QueueEngineAdapter> adapter, std::shared_ptr<WaitBox> box,
                    std::string job) -> asio::awaitable<void> {
                   std::expected<JobState, EngineFailure> r =
                       std::unexpected(EngineFailure{"engine wait failed", std::nullopt});
                   // An exception has to become a result: if it escaped the task, the box would
                   // stay empty and run_take would go on waiting.
                   try {
                     r = co_await adapter->wait_job(job);
                   } catch (const std::exception& e) {
                     r = std::unexpected(EngineFailure{e.what(), std::nullopt});
                   }
                   {
                     std::lock_guard lk(box->mutex);
                     box->result = std::move(r);
                   }
                   box->over = true;
                   box->ring();
                 }(adapter_, box, job_id));
  spawn_detached(ex, [](Sleeper sleeper, std::shared_ptr<WaitBox> box) -> asio::awaitable<void> {
    while (!box->over) {
      co_await sleeper(std::chrono::milliseconds(500));
      if (box->over) break;
      ++box->ticks;
      box->ring();
    }
  }(sleeper_, box));
  std::uint64_t seen_ticks = 0;
  std::expected<JobState, EngineFailure> outcome = std::unexpected(EngineFailure{});
  for (;;) {
    // Read before the result and the ticks are looked at. A ring that comes after the look then
    // changes the version, and the wait below does not sleep through it.
    std::uint64_t version = box->bell.version();
    {
      std::lock_guard lk(box->mutex);
      if (box->result) {
        outcome = std::move(*box->result);
        break;
      }
    }
    // Ticks that pile up during a slow publish lead to one snapshot: with 3 seen and 6 counted,
    // seen_ticks becomes 6 and publish runs once.
    if (std::uint64_t t = box->ticks.load(); t != seen_ticks) {
      seen_ticks = t;
      publish();
      continue;
    }
    co_await box->bell.changed(version);
  }
  if (!outcome) {
    co_await fail_take(id, outcome.error().message, outcome.error().code);
    co_return;
  }

  // 8. Blueprint hand-over, then the finish step.
  auto bp = adapter_->job_blueprint(job_id);
  {
    std::lock_guard lk(mutex_);
    // Done before finish_take, whose save then works on a document that already has the partner's
    // blueprint.
    state_.hand_over_blueprint(id, bp);
  }
  co_await finish_or_fail(id, std::move(*outcome));
}

// Picks the final status in order: Done first; while stopping, anything else is Interrupted;
// job_cancelled is Cancelled only if a cancel was asked for; the rest is Failed. Failed also
// pauses the queue with the error's message, so later entries wait, while Cancelled lets the queue
// go on. If the entry has left the list, only the running state is cleared.
asio::awaitable<std::expected<void, QueueError>> QueueCore::finish_take(
    const std::string& id, std::optional<JobState> outcome) {
  {
    std::lock_guard lk(mutex_);
    auto& s = state_;
    bool asked = s.cancel_requested.contains(id);
    if (QueueEntry* e = s.find(id)) {
      std::int64_t now = clock_();
      e->job = outcome;
      e->finished_at = now;
      e->updated_at = now;
      // Used when there is no outcome, or one that is not Done and carries no error.
      const JobError lost{"engine_lost", "engine job did not settle", {}};
      const std::optional<JobError> outcome_error = outcome ? outcome->error : std::nullopt;
      auto fail_with = [&](const JobError& err) {
        e->status = QueueEntryStatus::Failed;
        e->error = err;
        s.document.paused = true;
        s.document.pause_reason = err.message;
      };
      if (outcome && outcome->status == JobStatus::Done) {
        // A take the engine finished is in the library, even when the stop
        // came first and had already marked it interrupted: it is done, and
        // the stop's notice stays only while other work is left.
        e->status = QueueEntryStatus::Done;
        e->error.reset();
        if (s.stopping && s.document.pause_reason == kStopNotice &&
            std::none_of(s.document.entries.begin(), s.document.entries.end(),
                         [](const QueueEntry& x) { return x.status == QueueEntryStatus::Pending; })) {
          s.document.paused = false;
          s.document.pause_reason.reset();
        }
      } else if (s.stopping) {
        e->status = QueueEntryStatus::Interrupted;
        e->error = interrupted_take_error();
      } else if (!outcome_error) {
        fail_with(lost);
      } else if (asked && outcome_error->code == "job_cancelled") {
        e->status = QueueEntryStatus::Cancelled;
        e->error = outcome_error;
      } else {
        fail_with(*outcome_error);
      }
    }
    s.cancel_requested.erase(id);
    s.cancel_sent.erase(id);
    // Comes after the new status is set, or this take would still count as running, and before the
    // trim, which may drop the entry this call looks up by id.
    s.release_group_blueprint(id);
    s.running_id.reset();
    trim_finished_history(s.document.entries, kFinishedHistoryKept);
  }
  if (auto saved = co_await save_document(); !saved) co_return std::unexpected(saved.error());
  publish();
  bool next;
  {
    std::lock_guard lk(mutex_);
    next = !state_.document.paused && !state_.stopping;
  }
  if (next) start_step();
  co_return std::expected<void, QueueError>();
}

// ---- start and stop ----

asio::awaitable<std::expected<QueueSnapshot, QueueError>> QueueCore::start() {
  // Concurrent starts queue up here; a later one finds started set and only answers a snapshot.
  auto start_guard = co_await start_lock_.lock();
  if (with_state([](QueueState& s) { return s.started; })) co_return snapshot();
  // A verb's coroutine may run on its connection's strand: take tasks go to
  // the executor given at construction when there is one.
  asio::any_io_executor ex = executor_ ? *executor_ : co_await asio::this_coro::executor;
  if (!with_state([](QueueState& s) { return s.loaded; })) {
    auto loaded = co_await store_->load();
    if (!loaded) co_return std::unexpected(store_error(loaded.error()));
    auto [doc, needs_save] = recover_loaded_document(std::move(loaded->document), loaded->corrupt,
                                                     loaded->dirty, loaded->refused, clock_);
    std::lock_guard lk(mutex_);
    state_.document = std::move(doc);
    state_.executor = ex;
    state_.loaded = true;
    needs_save_ = needs_save;
  }
  if (needs_save_) {
    // A retried start saves the recovered document again; it does not load
    // a second time, so a set-aside file's notice is kept.
    if (auto saved = co_await save_document(); !saved) co_return std::unexpected(saved.error());
    needs_save_ = false;
  }
  {
    std::lock_guard lk(mutex_);
    state_.executor = ex;
    // Set only after a needed save has worked. Until then start_step returns at once, so no take
    // runs from a recovered document that was not stored.
    state_.started = true;
  }
  publish();
  start_step();
  co_return snapshot();
}

// Refuses new work, lets a start in progress and open permits end, saves the running take as
// interrupted, cancels its job and waits for take_task. The save comes before the cancel, so the
// stored state does not depend on the engine's answer; if the job still finishes, finish_take
// makes it Done. A failed save or cancel returns without waiting for the task.
asio::awaitable<std::expected<void, QueueError>> QueueCore::stop() {
  bool had_running;
  {
    std::lock_guard lk(mutex_);
    state_.stopping = true;
    had_running = state_.running_id.has_value();
  }
  { auto g = co_await start_lock_.lock(); }
  // The start lock was taken and dropped just above to let a start in progress end; otherwise
  // started could still be false here while takes were about to begin.
  if (!with_state([](QueueState& s) { return s.started; }))
    co_return std::expected<void, QueueError>();
  for (;;) {
    // Read before the counts, so a permit given back between the test and the wait is not missed.
    std::uint64_t v = change_->version();
    if (with_state([](QueueState& s) { return s.engine_holds == 0 && s.admissions == 0; })) break;
    co_await change_->changed(v);
  }
  // Held until stop returns. Verbs waiting behind it then see stopping in pass_gate and are
  // refused.
  auto gate = co_await gate_.lock();
  std::optional<std::string> running_now;
  {
    std::lock_guard lk(mutex_);
    auto& s = state_;
    running_now = s.running_id;
    bool any_pending = false;
    for (const auto& e : s.document.entries)
      any_pending = any_pending || e.status == QueueEntryStatus::Pending;
    // had_running was read before the waits, so a take that ended during them still brings the
    // stop notice. With only pending entries the queue is paused too, but a reason already there,
    // such as a failed take's message, is kept.
    if (had_running || running_now || any_pending) {
      s.document.paused = true;
      if (had_running || running_now || !s.document.pause_reason ||
          s.document.pause_reason->empty())
        s.document.pause_reason = kStopNotice;
    }
    if (running_now) {
      if (QueueEntry* e = s.find(*running_now)) {
        std::int64_t now = clock_();
        e->status = QueueEntryStatus::Interrupted;
        e->updated_at = now;
        e->finished_at = now;
        e->error = interrupted_take_error();
      }
      // Recorded even when the engine has not given a job id yet. In that case job_id_of finds
      // nothing below, and step 6 of run_take sends the cancel once the id is known.
      s.cancel_requested.insert(*running_now);
    }
  }
  if (auto saved = co_await save_document(); !saved) co_return std::unexpected(saved.error());
  if (running_now) {
    std::optional<std::string> job;
    bool claim = false;
    {
      std::lock_guard lk(mutex_);
      job = state_.job_id_of(*running_now);
      if (job) claim = state_.claim_engine_cancel(*running_now);
    }
    if (job && claim) {
      if (auto c = co_await adapter_->cancel_job(*job); !c)
        co_return std::unexpected(QueueError::of(QueueError::Kind::Engine, c.error().message));
    }
  }
  std::shared_ptr<runtime::Watch<bool>> done =
      with_state([](QueueState& s) { return s.running_done; });
  // This copy keeps the watch alive after take_task drops the one in the state. Without a watch
  // there is no take to wait for.
  if (done) co_await done->wait_until([](bool v) { return v; });
  co_return std::expected<void, QueueError>();
}

// ---- gate, permits, holds, pause ----

asio::awaitable<std::expected<runtime::AsyncMutex::Guard, QueueError>> QueueCore::pass_gate() {
  // stopping is tested after the lock is gained, since stop may have begun during the wait. The
  // guard passes to the caller, and the gate stays closed until the caller drops it.
  auto guard = co_await gate_.lock();
  if (with_state([](QueueState& s) { return s.stopping; })) {
    co_return std::unexpected(QueueError::of(QueueError::Kind::ShuttingDown));
  }
  co_return std::move(guard);
}

// Refuses while an engine hold is out, just as take_hold_locked refuses while an admission is, so
// the two do not overlap. The gate opens again on return, but the count stays up until the permit
// is given back.
asio::awaitable<std::expected<QueuePermit, QueueError>> QueueCore::take_admission() {
  auto gate = co_await pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::lock_guard lk(mutex_);
  if (state_.engine_holds > 0)
    co_return std::unexpected(QueueError::of(QueueError::Kind::AdmissionPaused));
  ++state_.admissions;
  co_return QueuePermit(weak_from_this(), false);
}

// The caller must hold mutex_, so that its reason for or against the hold is still true when the
// count goes up. The caller's own refusal is reported ahead of an admission in progress.
std::expected<QueuePermit, QueueError> QueueCore::take_hold_locked(
    std::optional<std::string> refusal) {
  if (refusal)
    return std::unexpected(QueueError::of(QueueError::Kind::Blocked, std::move(*refusal)));
  if (state_.admissions > 0)
    return std::unexpected(QueueError::of(QueueError::Kind::AdmissionInProgress));
  ++state_.engine_holds;
  return QueuePermit(weak_from_this(), true);
}

// Plain pending entries do not refuse the hold; start_step leaves them waiting while it lasts. A
// running take does, and so does an unrevealed comparison with a candidate still to finish.
asio::awaitable<std::expected<QueuePermit, QueueError>> QueueCore::begin_engine_change_hold() {
  auto gate = co_await pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::lock_guard lk(mutex_);
  std::optional<std::string> refusal;
  if (state_.running_id) {
    refusal = "engine changes are unavailable during an active generation";
  } else {
    for (const auto& e : state_.document.entries) {
      if (e.comparison && !e.comparison->revealed &&
          (e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running)) {
        refusal = "finish or abandon the controlled comparison before changing the engine";
        break;
      }
    }
  }
  co_return take_hold_locked(std::move(refusal));
}

// Stricter than the engine change: one pending entry is enough to refuse, whether or not it
// belongs to a comparison.
asio::awaitable<std::expected<QueuePermit, QueueError>>
QueueCore::begin_compatibility_proof_hold() {
  auto gate = co_await pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  std::lock_guard lk(mutex_);
  std::optional<std::string> refusal;
  for (const auto& e : state_.document.entries) {
    if (e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running) {
      refusal = "empty the generation queue before running an engine compatibility proof";
      break;
    }
  }
  co_return take_hold_locked(std::move(refusal));
}

asio::awaitable<std::expected<QueueSnapshot, QueueError>> QueueCore::pause() {
  auto gate = co_await pass_gate();
  if (!gate) co_return std::unexpected(gate.error());
  bool was_paused;
  std::optional<std::string> old_reason;
  std::string reason;
  {
    std::lock_guard lk(mutex_);
    was_paused = state_.document.paused;
    old_reason = state_.document.pause_reason;
    // A pause only keeps start_step from picking another entry; a running take goes on, so the
    // reason shown differs.
    reason = state_.running_id ? kPausedAfterTake : kPausedNow;
    state_.document.paused = true;
    state_.document.pause_reason = reason;
  }
  std::function<void(QueueState&)> undo_fn = [=](QueueState& s) {
    // Undone only while the pause is still this call's own. If the running take failed during the
    // save, finish_take put its message here, and that pause must stay.
    if (s.document.paused && s.document.pause_reason == reason) {
      s.document.paused = was_paused;
      s.document.pause_reason = old_reason;
    }
  };
  co_return co_await save_and_publish(std::move(undo_fn));
}

asio::awaitable<std::expected<QueueSnapshot, QueueError>> QueueCore::insert_batch(
    std::vector<InsertionItem> items) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mutex_);
    auto& list = state_.document.entries;
    // This check and the cap come before the first push, so a refused batch leaves the list as it
    // was.
    if (auto refused = check_comparison_batch(list, items)) co_return std::unexpected(*refused);
    std::uint64_t pending = 0;
    for (const auto& e : list) pending += e.status == QueueEntryStatus::Pending;
    // A batch goes in whole or not at all: with one place left under the cap, two items are
    // refused. Running and finished entries do not count.
    if (pending + items.size() > kPendingCap) {
      co_return std::unexpected(
          QueueError::of(QueueError::Kind::PendingCap, std::to_string(kPendingCap)));
    }
    std::int64_t now = clock_();
    for (auto& item : items) {
      QueueEntry e;
      e.id = id_source_();
      e.request = std::move(item.request);
      e.status = QueueEntryStatus::Pending;
      e.created_at = now;
      e.updated_at = now;
      e.target = std::move(item.target);
      e.comparison = std::move(item.comparison);
      ids.push_back(e.id);
      list.push_back(std::move(e));
    }
  }
  std::function<void(QueueState&)> undo_fn = [ids](QueueState& s) {
    // Looked up by id, since positions may have shifted during the save. An entry that start_step
    // has meanwhile set running is no longer pending and stays, because run_take is working on it.
    std::erase_if(s.document.entries, [&](const QueueEntry& e) {
      return e.status == QueueEntryStatus::Pending &&
             std::find(ids.begin(), ids.end(), e.id) != ids.end();
    });
  };
  auto out = co_await save_and_publish(std::move(undo_fn));
  if (out) start_step();
  co_return out;
}

}  // namespace vorel::queue
