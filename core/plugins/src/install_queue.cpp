/*
 * Runs install jobs one at a time in the order they arrive and keeps a short history of results. A
 * queued job waits in pending_ until start_next moves it to active_ and spawns run, which records
 * the result, clears active_ and calls start_next again. One mutex guards the active entry, the
 * waiting list, the history and the listeners, and methods ending in _locked expect it to be held.
 * Completions and listeners are called after it is released, so they may call back into the queue.
 */
#include "vorel/plugins/install_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "vorel/plugins/registry.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::plugins {

namespace asio = boost::asio;

boost::asio::awaitable<void> InstallCancelToken::wait() {
  co_await watch_.wait_until([](bool v) { return v; });
}

// With no token this waits on a timer set to the latest possible time, so it does not finish by
// itself. A caller can race it against other work without treating null separately.
asio::awaitable<void> wait_install_cancelled(std::shared_ptr<InstallCancelToken> token) {
  if (token) {
    co_await token->wait();
    co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<InstallResult> InstallCompletion::receive() {
  auto v = co_await watch_.wait_until([](const std::optional<InstallResult>& r) { return r.has_value(); });
  co_return std::move(*v);
}

json::Value install_queue_snapshot_to_value(const InstallQueueSnapshot& s) {
  json::Array entries;
  for (const auto& e : s.entries) {
    json::Object o;
    o.push_back("id", json::Value(e.id));
    o.push_back("version", json::Value(e.version));
    o.push_back("phase", json::Value(e.installing ? "installing" : "queued"));
    o.push_back("position", json::Value(std::uint64_t{e.position}));
    entries.push_back(json::Value(std::move(o)));
  }
  json::Array history;
  for (const auto& h : s.history) {
    json::Object o;
    o.push_back("id", json::Value(h.id));
    o.push_back("version", json::Value(h.version));
    // Indexed by the numeric value of the outcome, so the order must follow the enum.
    static constexpr const char* names[] = {"completed", "cancelled", "failed"};
    o.push_back("outcome", json::Value(names[static_cast<int>(h.outcome)]));
    o.push_back("finishedAt", json::Value(h.finished_at));
    // The key is left out, not written as null, when there is no message.
    if (h.message) o.push_back("message", json::Value(*h.message));
    history.push_back(json::Value(std::move(o)));
  }
  json::Object out;
  out.push_back("entries", json::Value(std::move(entries)));
  out.push_back("history", json::Value(std::move(history)));
  return json::Value(std::move(out));
}

// Cancellation is recognised by its exact text. The same words with a prefix would be recorded as
// failed.
std::pair<InstallOutcome, std::optional<std::string>> install_outcome_of_result(
    const InstallResult& r) {
  if (r) return {InstallOutcome::Completed, std::nullopt};
  if (r.error() == kInstallCancelledText) return {InstallOutcome::Cancelled, std::nullopt};
  return {InstallOutcome::Failed, r.error()};
}

// The queue must be owned by a shared_ptr, because start_next calls shared_from_this, which throws
// otherwise.
std::shared_ptr<PluginInstallQueue> PluginInstallQueue::create(asio::any_io_executor executor) {
  return std::make_shared<PluginInstallQueue>(std::move(executor));
}

// The active install is at position 0 and the waiting ones follow: with A active and B and C
// waiting, the positions are 0, 1 and 2. With nothing active, the waiting ones start at 0.
InstallQueueSnapshot PluginInstallQueue::snapshot_locked() const {
  InstallQueueSnapshot s;
  std::uint32_t offset = 0;
  if (active_) {
    s.entries.push_back({active_->id, active_->version, true, 0});
    offset = 1;
  }
  for (std::size_t i = 0; i < pending_.size(); ++i)
    s.entries.push_back(
        {pending_[i].id, pending_[i].version, false, static_cast<std::uint32_t>(i) + offset});
  s.history = history_;
  return s;
}

// Newest first, at most 12 entries, so a 13th pushes out the oldest. A system clock set before
// 1970 is recorded as 0.
void PluginInstallQueue::push_history_locked(std::string id, std::string version,
                                             const InstallResult& r) {
  auto [outcome, message] = install_outcome_of_result(r);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  history_.insert(history_.begin(),
                  {std::move(id), std::move(version), outcome, ms < 0 ? 0 : ms, std::move(message)});
  if (history_.size() > 12) history_.resize(12);
}

// A plugin can be in the queue only once, whatever the version. The check and the insertion share
// one lock, so two callers cannot both add the same id.
std::expected<std::shared_ptr<InstallCompletion>, std::string> PluginInstallQueue::enqueue(
    std::string id, std::string version, InstallJob job) {
  auto completion = std::make_shared<InstallCompletion>();
  {
    std::lock_guard lock(mutex_);
    bool taken = active_ && active_->id == id;
    for (const auto& w : pending_) taken = taken || w.id == id;
    if (taken) return std::unexpected(std::string(kAlreadyQueuedText));
    pending_.push_back({std::move(id), std::move(version), std::make_shared<InstallCancelToken>(),
                        std::move(job), completion});
  }
  // Sent before the start, so listeners can see the entry as queued before start_next reports it
  // as installing.
  notify();
  start_next();
  return completion;
}

// For the active install this only sets the token; run still records whatever the job returns,
// which may be a success. A waiting entry never reaches run, so its history and completion are
// handled here.
bool PluginInstallQueue::cancel(const std::string& id) {
  std::shared_ptr<InstallCompletion> completion;
  {
    std::lock_guard lock(mutex_);
    if (active_ && active_->id == id) {
      active_->token->cancel();
      return true;
    }
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Waiting& w) { return w.id == id; });
    if (it == pending_.end()) return false;
    Waiting w = std::move(*it);
    pending_.erase(it);
    w.token->cancel();
    push_history_locked(w.id, w.version, std::unexpected(std::string(kInstallCancelledText)));
    completion = w.completion;
  }
  completion->send(std::unexpected(std::string(kInstallCancelledText)));
  notify();
  return true;
}

InstallQueueSnapshot PluginInstallQueue::snapshot() {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

std::vector<InstallQueueEntry> PluginInstallQueue::entries() {
  return snapshot().entries;
}

// The listener is not called at once, only on the next change. Call snapshot for the present
// state.
std::uint64_t PluginInstallQueue::subscribe(std::function<void(const InstallQueueSnapshot&)> listener) {
  std::lock_guard lock(mutex_);
  auto n = next_listener_++;
  listeners_.emplace_back(n, std::make_shared<std::function<void(const InstallQueueSnapshot&)>>(
                                 std::move(listener)));
  return n;
}

// Copies the state and the listener pointers under the lock and calls them without it. Callers
// must not hold the mutex.
void PluginInstallQueue::notify() {
  InstallQueueSnapshot s;
  std::vector<std::shared_ptr<std::function<void(const InstallQueueSnapshot&)>>> listeners;
  {
    std::lock_guard lock(mutex_);
    s = snapshot_locked();
    for (const auto& [n, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) (*l)(s);
}

void PluginInstallQueue::start_next() {
  Waiting next;
  {
    std::lock_guard lock(mutex_);
    // Testing and setting active_ under one lock is what keeps two jobs from running together.
    if (active_ || pending_.empty()) return;
    next = std::move(pending_.front());
    pending_.pop_front();
    active_ = Active{next.id, next.version, next.token};
  }
  notify();
  // The coroutine is detached, so the shared pointer passed to it keeps the queue alive until the
  // job ends.
  asio::co_spawn(executor_, run(shared_from_this(), std::move(next)), asio::detached);
}

asio::awaitable<void> PluginInstallQueue::run(std::shared_ptr<PluginInstallQueue> self, Waiting w) {
  InstallResult result = std::unexpected(std::string(kInstallTaskStoppedText));
  try {
    auto task = w.job(w.token);
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    storage::log_error("vorel_plugins::install_queue", "install task stopped",
                       {{"id", w.id}, {"error", std::string_view(e.what())}});
    // An exception becomes an ordinary failure, so the steps below still run and the queue moves
    // on.
    result = std::unexpected(std::string(kInstallTaskStoppedText));
  }
  {
    // One lock covers both changes, so no snapshot shows the install as active and finished at
    // once. active_ is cleared before the completion is sent, so its receiver can queue the same
    // plugin again.
    std::lock_guard lock(self->mutex_);
    self->push_history_locked(w.id, w.version, result);
    self->active_.reset();
  }
  w.completion->send(std::move(result));
  self->notify();
  self->start_next();
}

}  // namespace vorel::plugins
