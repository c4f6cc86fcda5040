#pragma once

// The plugin install queue: installs run one at a time in arrival order,
// each as a detached task on the given executor; a plugin id is at most
// once among the running and waiting installs; finished installs are kept
// in a history of 12 (memory only). Listeners get every snapshot, called
// outside the mutex so they may call back into the queue.
//
// Threading: every member may be called from any thread; one mutex guards
// the running install, the waiting ones, the history and the listeners.
// Lifetime: shared; running tasks hold a reference.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/watch.hpp"

namespace vorel::plugins {

inline constexpr std::string_view kInstallCancelledText = "install cancelled";
inline constexpr std::string_view kAlreadyQueuedText = "plugin install is already queued";
inline constexpr std::string_view kInstallTaskStoppedText = "install failed: the install task stopped";

// A flag set once, with a wake-up for its waiters.
class InstallCancelToken {
 public:
  void cancel() {
    cancelled_.store(true);
    watch_.set(true);
  }
  bool is_cancelled() const { return cancelled_.load(); }
  // Completes once cancelled (at once when it already is).
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> cancelled_{false};
  runtime::Watch<bool> watch_{false};
};

// Never completes without a token.
boost::asio::awaitable<void> wait_install_cancelled(std::shared_ptr<InstallCancelToken> token);

using InstallResult = std::expected<InstalledPlugin, std::string>;
using InstallJob =
    std::function<boost::asio::awaitable<InstallResult>(std::shared_ptr<InstallCancelToken>)>;

enum class InstallOutcome { Completed, Cancelled, Failed };

struct InstallQueueEntry {
  std::string id;
  std::string version;
  bool installing = false;
  std::uint32_t position = 0;
};
struct InstallHistoryEntry {
  std::string id;
  std::string version;
  InstallOutcome outcome = InstallOutcome::Completed;
  std::int64_t finished_at = 0;  // ms since the epoch
  std::optional<std::string> message;
};
struct InstallQueueSnapshot {
  std::vector<InstallQueueEntry> entries;
  std::vector<InstallHistoryEntry> history;  // newest first
};
json::Value install_queue_snapshot_to_value(const InstallQueueSnapshot& s);
std::pair<InstallOutcome, std::optional<std::string>> install_outcome_of_result(
    const InstallResult& r);

// The enqueuer's end of the one-shot result channel.
class InstallCompletion {
 public:
  void send(InstallResult r) { watch_.set(std::move(r)); }
  boost::asio::awaitable<InstallResult> receive();

 private:
  runtime::Watch<std::optional<InstallResult>> watch_{std::nullopt};
};

class PluginInstallQueue : public std::enable_shared_from_this<PluginInstallQueue> {
 public:
  static std::shared_ptr<PluginInstallQueue> create(boost::asio::any_io_executor executor);

  // The receiving end, or kAlreadyQueuedText.
  std::expected<std::shared_ptr<InstallCompletion>, std::string> enqueue(std::string id,
                                                                         std::string version,
                                                                         InstallJob job);
  bool cancel(const std::string& id);
  InstallQueueSnapshot snapshot();
  std::vector<InstallQueueEntry> entries();
  std::uint64_t subscribe(std::function<void(const InstallQueueSnapshot&)> listener);

  explicit PluginInstallQueue(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}

 private:
  struct Waiting {
    std::string id;
    std::string version;
    std::shared_ptr<InstallCancelToken> token;
    InstallJob job;
    std::shared_ptr<InstallCompletion> completion;
  };
  struct Active {
    std::string id;
    std::string version;
    std::shared_ptr<InstallCancelToken> token;
  };

  InstallQueueSnapshot snapshot_locked() const;
  void push_history_locked(std::string id, std::string version, const InstallResult& r);
  void notify();
  void start_next();
  static boost::asio::awaitable<void> run(std::shared_ptr<PluginInstallQueue> self, Waiting w);

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<Active> active_;
  std::deque<Waiting> pending_;
  std::vector<InstallHistoryEntry> history_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void(const InstallQueueSnapshot&)>>>>
      listeners_;
  std::uint64_t next_listener_ = 0;
};

}  // namespace vorel::plugins
