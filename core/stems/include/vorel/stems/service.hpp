#pragma once

// The stem service: the one object through which the Core splits tracks
// into stems. It probes and chooses the installed separators, admits
// splits as queued jobs (one unfinished job per track), runs them one at a
// time in its split worker, cancels them, removes stem sets, and answers
// the page's views.
//
// Threading: every operation is a coroutine on the runtime and may run
// concurrently with the others and with the worker. The state mutex and the
// probe cache's mutex are plain mutexes held for short synchronous steps
// only, never together and never across a wait; the job store's mutex is
// never taken under the state mutex. File work runs on the blocking pool.
// Lifetime: shared by reference counting; the worker holds a reference
// while it runs; `stop` ends waits and measurements at the Core's stop.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorel/contract/stem_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/stems/hooks.hpp"
#include "vorel/stems/promote.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::stems {

class StemJobStore;

inline constexpr const char* kNoSeparatorText =
    "No stem separator is installed. Install one from Plugins.";
inline constexpr const char* kSeparatorUpdatingText =
    "That stem separator is being updated. Try again shortly.";
inline constexpr const char* kAudioUnavailableText = "The track audio is unavailable.";
inline constexpr const char* kSetUnavailableText = "stem set is unavailable";
inline constexpr const char* kInterruptedText = "Interrupted when Vorel closed. Split again to retry.";

struct StemSourceLocation {
  std::filesystem::path audio_path;
  std::filesystem::path folder;
  double duration_sec = 0;
  std::uint32_t sample_rate_hz = 0;
};

struct ResolvedStemProvider {
  std::string id;
  std::string name;
  std::string version;
  std::string model;
};

struct ProviderProbe {
  std::string model;
  std::vector<StemRole> stems;
};

using StemJobListener = std::function<void(const contract::StemJob&)>;

class StemService;

// Keeps one separator's plugin id among the separators being updated while
// it lives: splits choosing it are refused and a running one is cancelled.
// Dropping it takes the id out again (whatever other guards of that id
// still live). Not copyable; drop it on any thread.
class StemSeparatorUpdateGuard {
 public:
  StemSeparatorUpdateGuard(std::shared_ptr<StemService> service, std::string plugin_id)
      : service_(std::move(service)), plugin_id_(std::move(plugin_id)) {}
  ~StemSeparatorUpdateGuard();
  StemSeparatorUpdateGuard(const StemSeparatorUpdateGuard&) = delete;
  StemSeparatorUpdateGuard& operator=(const StemSeparatorUpdateGuard&) = delete;
  const std::string& plugin_id() const { return plugin_id_; }

 private:
  std::shared_ptr<StemService> service_;
  std::string plugin_id_;
};

struct StemServiceOptions {
  std::shared_ptr<StemJobStore> store;
  std::shared_ptr<StemHostHooks> hooks;
  StemJobListener job_listener;  // optional
  // Optional: given a set folder before `remove_stem_set` deletes it.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::filesystem::path)>
      set_removal_hook;
  // Test-only: promotion's fault points.
  std::function<void(std::string_view)> promotion_fault_point;
};

class StemService : public std::enable_shared_from_this<StemService> {
 public:
  static std::shared_ptr<StemService> build_stem_service(runtime::Runtime& rt,
                                                         StemServiceOptions options);

  // Loads the store once and marks its unfinished jobs interrupted,
  // removing their staging folders. While the store's file cannot be read,
  // answers the read error and every call reads again.
  boost::asio::awaitable<std::expected<void, std::string>> open_stem_store();

  boost::asio::awaitable<json::Value> stems_snapshot();
  boost::asio::awaitable<json::Value> track_stems_view(std::string track_id);
  boost::asio::awaitable<std::expected<json::Value, std::string>> split_track(
      std::string track_id, std::string provider_id);
  boost::asio::awaitable<json::Value> cancel_track_job(std::string track_id);
  boost::asio::awaitable<std::expected<json::Value, std::string>> remove_stem_set(
      std::string track_id, std::string set_id);
  // Applies the settings patch and answers the snapshot, or the failed
  // save's text (the settings then stay as they were).
  boost::asio::awaitable<std::expected<json::Value, std::string>> set_settings(json::Value patch);
  // The stem half of a track's removal: cancels its job (waiting for the
  // worker to let go), then forgets its jobs in memory and in the store.
  boost::asio::awaitable<void> forget_track_jobs(std::string track_id);

  boost::asio::awaitable<std::expected<std::optional<StemSourceLocation>, std::string>>
  stem_source_location(std::string track_id);

  // Providers.
  boost::asio::awaitable<void> refresh_stem_providers(std::optional<std::string> provider_id);
  std::optional<ProviderProbe> lookup_stem_provider(const InstalledStemSeparator& s) const;
  json::Value stem_provider_views(const std::vector<InstalledStemSeparator>& list) const;
  boost::asio::awaitable<std::optional<ResolvedStemProvider>> stem_provider_by_id(std::string id);
  boost::asio::awaitable<std::optional<ResolvedStemProvider>> default_stem_provider(
      std::optional<std::string> default_id);

  // State.
  std::optional<contract::StemJob> find_active_stem_job(const std::string& track_id) const;
  std::optional<contract::StemJob> current_stem_job_for_track(const std::string& track_id) const;
  bool stem_cancel_requested(const std::string& job_id) const;
  bool stem_separator_updating(const std::string& plugin_id) const;
  // Before a plugin changes: empties the probe cache, marks the id as being
  // updated, and answers once no job of that separator runs (looking every
  // 50 ms). Keep the guard until the change ends.
  boost::asio::awaitable<std::unique_ptr<StemSeparatorUpdateGuard>> begin_stem_separator_update(
      std::string plugin_id);
  // The guard's drop: the id is no longer being updated.
  void updating_guard_drop(const std::string& plugin_id);
  contract::StemSettings read_stem_settings() const;

  // Ends the worker's waits and the measurement at the Core's stop.
  void stop();
  bool stopped() const { return stopped_.load(); }

  const std::shared_ptr<StemJobStore>& store() const { return options_.store; }
  const std::shared_ptr<StemHostHooks>& hooks() const { return options_.hooks; }
  runtime::Runtime& runtime() { return rt_; }

 private:
  StemService(runtime::Runtime& rt, StemServiceOptions options)
      : rt_(rt), options_(std::move(options)) {}

  struct Active {
    std::uint64_t seq = 0;
    contract::StemJob job;
  };
  struct RunningJob {
    std::string job_id;
    std::string provider_id;
  };

  void upsert_active_locked(const contract::StemJob& job);
  void ensure_stem_worker();
  boost::asio::awaitable<void> publish_stem_job(contract::StemJob job, bool save);
  boost::asio::awaitable<void> mark_stem_job_cancelled(contract::StemJob job);
  boost::asio::awaitable<void> fail_stem_job(contract::StemJob job, std::string error,
                                             std::optional<std::filesystem::path> folder);
  boost::asio::awaitable<std::expected<bool, std::string>> wait_for_stem_gate(
      const contract::StemJob& job);
  boost::asio::awaitable<void> wait_while_running(const std::string& job_id);
  static boost::asio::awaitable<void> run_stem_split(std::shared_ptr<StemService> self);
  boost::asio::awaitable<std::expected<void, std::string>> run_one(contract::StemJob job);
  boost::asio::awaitable<std::expected<void, std::string>> drive_stem_split_job(
      std::shared_ptr<StemSeparatorClient> client, contract::StemJob& job,
      const StemSourceLocation& source, const ResolvedStemProvider& provider,
      std::unique_ptr<StemGpuHold>& hold);
  json::Value track_view_value(const std::vector<StemSetRecordV1>& sets,
                               const std::optional<contract::StemJob>& job) const;
  boost::asio::awaitable<std::vector<StemSetRecordV1>> sets_of(const std::filesystem::path& folder,
                                                               std::string track_id);

  runtime::Runtime& rt_;
  StemServiceOptions options_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex probe_mu_;
  std::map<std::string, std::optional<ProviderProbe>> probes_;  // "<id>@<version>"

  mutable std::mutex mu_;
  std::map<std::string, Active> active_;
  std::uint64_t next_seq_ = 0;
  bool worker_running_ = false;
  std::optional<RunningJob> running_;
  std::set<std::string> cancel_requests_;
  std::set<std::string> updating_;
};

}  // namespace vorel::stems
