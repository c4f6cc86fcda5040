/*
 * Tracks the jobs of one engine, allowing a single active job at a time. begin_job opens a job
 * with a state, a watch channel and a slot; update_job_state and fail_job replace its state;
 * finish_job then retires it and hands the stored state to the coroutines in wait_for_job.
 * Stopping works through the slot: the stop reason is written first, then the slot's abort flag is
 * raised. mutex_ guards the table and each slot has its own mutex, and the two are not held
 * together here. SubmissionWake is separate and turns one abort flag into a second, delayed one.
 */
#include "vorel/engine_v2/job_table.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "vorel/storage/random.hpp"

namespace vorel::engine_v2 {

std::string new_uuid_v4() {
  return storage::random_uuid_v4();
}

// Held by shared_ptr so that the abort hook can keep a weak reference and find out whether the
// owner still exists.
struct SubmissionWake::Timer {
  explicit Timer(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::mutex mu;  // guards timer and done: the slot's flag fires on any thread
  boost::asio::steady_timer timer;
  bool done = false;
};

// When take aborts, the hook starts a timer, and flag_ aborts only after grace has passed. Work
// watching flag_ therefore gets that long to end by itself.
SubmissionWake::SubmissionWake(boost::asio::any_io_executor ex,
                               std::shared_ptr<sidecar::SidecarAbortFlag> take,
                               std::chrono::milliseconds grace)
    : take_(std::move(take)), timer_(std::make_shared<Timer>(std::move(ex))) {
  hook_ = take_->on_abort([weak = std::weak_ptr<Timer>(timer_), flag = flag_, grace] {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lk(t->mu);
    // A hook that got past the weak lock while disarm was running waits on mu and then stops here,
    // so no timer starts after disarm.
    if (t->done) return;
    t->timer.expires_after(grace);
    t->timer.async_wait([flag](boost::system::error_code ec) {
      // Cancelling the timer also runs this handler, but with an error code set; without the test,
      // disarm would itself raise the flag.
      if (!ec) flag->abort();
    });
  });
}

SubmissionWake::~SubmissionWake() {
  disarm();
}

void SubmissionWake::disarm() {
  take_->forget(hook_);
  std::lock_guard lk(timer_->mu);
  timer_->done = true;
  timer_->timer.cancel();
}

std::uint64_t system_clock_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time: -5 would become 18446744073709551611.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Both sources are plain settings, so a caller can replace them, as the job table test does with a
// counter for ids.
JobClientSettings default_job_client_settings() {
  JobClientSettings s;
  s.id_source = new_uuid_v4;
  s.clock = system_clock_ms;
  return s;
}

// The check for an active job and the insertion share one lock, so two callers can't both begin.
// Ids must not repeat: a reused id would reset the earlier job's state and replace its channel.
std::expected<std::string, std::string> EngineJobTable::begin_job() {
  std::lock_guard lk(mutex_);
  if (!active_.empty()) return std::unexpected(std::string("the engine already has an active job"));
  std::string id = settings_.id_source();
  states_[id] = contract::JobState{};
  watchers_[id] = std::make_shared<Channel>();
  active_.emplace_back(id, std::make_shared<EngineJobSlot>());
  return id;
}

// Gives nullptr once finish_job has removed the job. The shared pointer keeps the slot alive for a
// caller that still holds it after that.
std::shared_ptr<EngineJobSlot> EngineJobTable::find_active_slot(const std::string& job_id) {
  std::lock_guard lk(mutex_);
  for (auto& [id, slot] : active_)
    if (id == job_id) return slot;
  return nullptr;
}

// Builds a fresh state, so a result or error from an earlier update does not carry over. Waiters
// are not woken here; they hear of the job only through finish_job.
void EngineJobTable::update_job_state(const std::string& job_id, contract::JobStatus status,
                                      std::optional<double> progress,
                                      std::optional<contract::JobResult> result) {
  std::lock_guard lk(mutex_);
  auto it = states_.find(job_id);
  double previous = it == states_.end() ? 0 : it->second.progress;
  contract::JobState s;
  s.status = status;
  // Done forces 1.0, otherwise a given value wins, otherwise the last one stays: 0.4 followed by
  // an update without progress remains 0.4.
  s.progress = status == contract::JobStatus::Done ? 1.0 : progress ? *progress : previous;
  s.result = std::move(result);
  states_[job_id] = std::move(s);
}

// Stores the failure, but a recorded stop or cancel outranks the error passed in, because aborting
// a job often surfaces as some other failure. A stop_error wins over a cancel.
void EngineJobTable::fail_job(const std::string& job_id, EngineJobSlot& slot, JobError error) {
  {
    std::lock_guard sl(slot.mutex);
    if (slot.stop_error) {
      error = *slot.stop_error;
    } else if (slot.cancelled) {
      error = {"job_cancelled", "generation stopped"};
    }
    // Set under the same lock that read stop_error, so a later stop_active sees that the outcome
    // is fixed and does not claim the job.
    slot.settled = true;
  }
  std::lock_guard lk(mutex_);
  auto it = states_.find(job_id);
  double previous = it == states_.end() ? 0 : it->second.progress;
  contract::JobState s;
  s.status = contract::JobStatus::Error;
  s.progress = previous;
  s.error = contract::JobError{std::move(error.code), std::move(error.message), {}};
  states_[job_id] = std::move(s);
}

// Call this after the last update_job_state or fail_job, since the state copied here is what
// waiters receive. Returns true when no active job remains.
bool EngineJobTable::finish_job(const std::string& job_id) {
  std::vector<std::shared_ptr<Channel>> to_close;
  std::shared_ptr<Channel> own;
  std::optional<contract::JobState> final_state;
  bool empty;
  {
    std::lock_guard lk(mutex_);
    std::erase_if(active_, [&](const auto& p) { return p.first == job_id; });
    if (auto it = states_.find(job_id); it != states_.end()) final_state = it->second;
    if (auto it = watchers_.find(job_id); it != watchers_.end()) own = it->second;
    finished_.push_back(job_id);
    // The 64 most recently finished jobs stay readable. The 65th finish drops the oldest, with its
    // state and its channel.
    while (finished_.size() > 64) {
      std::string old = finished_.front();
      finished_.pop_front();
      states_.erase(old);
      if (auto it = watchers_.find(old); it != watchers_.end()) {
        to_close.push_back(it->second);
        watchers_.erase(it);
      }
    }
    empty = active_.empty();
  }
  // Channels are set after mutex_ is released, because a woken waiter may take that mutex itself.
  if (own) own->watch.set({false, final_state});
  for (auto& c : to_close) {
    auto [closed, value] = c->watch.get();
    // Marks the evicted channel closed but keeps its value, so a waiter that still holds it ends
    // its loop.
    c->watch.set({true, value});
  }
  return empty;
}

std::expected<contract::JobState, std::string> EngineJobTable::job_state(
    const std::string& job_id) {
  std::lock_guard lk(mutex_);
  auto it = states_.find(job_id);
  if (it == states_.end()) return std::unexpected("unknown job " + job_id);
  return it->second;
}

// Returns the final state, or nothing for an unknown or evicted job. The id is taken by value
// because the coroutine can outlive the caller's string.
boost::asio::awaitable<std::optional<contract::JobState>> EngineJobTable::wait_for_job(
    std::string job_id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lk(mutex_);
    if (auto it = watchers_.find(job_id); it != watchers_.end()) channel = it->second;
    if (!channel) {
      auto st = states_.find(job_id);
      co_return st == states_.end() ? std::nullopt : std::optional(st->second);
    }
  }
  auto [value, version] = channel->watch.snapshot();
  // Ends on a final state or on a closed channel. mutex_ is not held across the await, so the
  // table stays usable while waiters sleep.
  while (!value.second && !value.first) {
    value = co_await channel->watch.changed(version);
    version = channel->watch.version();
  }
  if (value.second) co_return value.second;
  // Reached when the channel closed without a final state; the table is then the last place to
  // look.
  std::lock_guard lk(mutex_);
  auto st = states_.find(job_id);
  co_return st == states_.end() ? std::nullopt : std::optional(st->second);
}

std::optional<StoppedJob> EngineJobTable::mark_cancelled(const std::string& job_id) {
  auto slot = find_active_slot(job_id);
  if (!slot) return std::nullopt;
  StoppedJob out{job_id, {}, {}};
  {
    std::lock_guard sl(slot->mutex);
    slot->cancelled = true;
    out.sidecar_id = slot->sidecar_id;
    out.engine_job_id = slot->engine_job_id;
  }
  // Aborted only after cancelled is set and the lock is released, so whoever reacts by calling
  // fail_job finds the cancel and can take the slot's mutex.
  slot->abort->abort();
  return out;
}

// Stops whichever job is active and records the reason that fail_job will report. Returns nothing
// if there is no job or its outcome is already decided.
std::optional<StoppedJob> EngineJobTable::stop_active(std::string code, std::string message) {
  std::string id;
  std::shared_ptr<EngineJobSlot> slot;
  {
    std::lock_guard lk(mutex_);
    if (active_.empty()) return std::nullopt;
    id = active_.front().first;
    slot = active_.front().second;
    // A job that already finished but is not yet retired has nothing to stop.
    if (auto st = states_.find(id);
        st != states_.end() && (st->second.status == contract::JobStatus::Done ||
                                st->second.status == contract::JobStatus::Error))
      return std::nullopt;
  }
  StoppedJob out{id, {}, {}};
  {
    std::lock_guard sl(slot->mutex);
    // Covers the gap inside fail_job where the slot is settled but the Error status is not yet
    // stored, which the status test above cannot see.
    if (slot->settled) return std::nullopt;
    slot->stop_error = JobError{std::move(code), std::move(message)};
    out.sidecar_id = slot->sidecar_id;
    out.engine_job_id = slot->engine_job_id;
  }
  slot->abort->abort();
  return out;
}

bool EngineJobTable::has_active_job() {
  std::lock_guard lk(mutex_);
  return !active_.empty();
}

bool has_active_job(const std::weak_ptr<EngineJobTable>& table) {
  auto t = table.lock();
  return t && t->has_active_job();
}

}  // namespace vorel::engine_v2
