#pragma once

// The sibling link: what lets other desktop applications of the same maker
// find and use the running Core. At start it registers Vorel's manifest,
// serves the sibling interface on a loopback listener of its own, publishes
// the run advert (port and intro secret) and starts the sweep of expired
// hand-offs; at stop it removes its own advert and ends the listener.
//
// Also here: the hand-off tables (what Vorel handed to which sibling, and
// what is still pending) and the verb answerer that stores the
// "analysis.result" postings that answer those hand-offs.
//
// Threading: the tables sit behind their own mutexes and are shared with
// the answerer; the answerer runs concurrently on the runtime and does its
// file work on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/plugins/sibling_files.hpp"
#include "vorel/sdk/sibling.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/sibling.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::server {
struct ServerError;
}  // namespace vorel::server
namespace vorel::library {
struct LibraryService;
struct ExternalAnalysisError;
}  // namespace vorel::library

namespace vorel::host {

struct CoreHost;

struct SiblingLinkConfig {
  sdk::TaqenPlugin plugin;
  std::vector<plugins::SiblingAsset> assets;  // written beside the manifest
  plugins::SiblingFolders folders;
};

// $VOREL_TAQEN_HOME when set and not empty, else $XDG_DATA_HOME/taqen, else
// ~/.local/share/taqen.
std::filesystem::path taqen_base_dir();
// The program's own configuration: id "com.taqentaqen.vorel", the running
// executable as launch path, registration root T, adverts in T/runs.
SiblingLinkConfig vorel_sibling_link_config(const std::string& app_version);

// What Vorel handed to a sibling (filled by the hand-off code).
struct HandoffRecord {
  std::string track_ref;   // "vorel:track:<id>"
  std::string sibling_id;  // the sibling it went to
  std::chrono::steady_clock::time_point made;
};

struct PendingHandoff {
  std::string sibling_id;
  std::string verb;
  std::chrono::steady_clock::time_point deadline;
};

struct ExpiredHandoff {
  std::string handoff_id;
  std::string sibling_id;
  std::string verb;
};

struct SiblingHandoffs {
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::mutex records_mutex;
  std::map<std::string, HandoffRecord> records;
  std::mutex pending_mutex;
  std::map<std::string, PendingHandoff> pending;
};

// Removes the pending entries whose deadline is at or before `at` and
// appends them to `out`. The caller holds the pending lock.
void retain_recent_entries(SiblingHandoffs& tables, std::chrono::steady_clock::time_point at,
                           std::vector<ExpiredHandoff>& out);
// One sweep: logs "taqen pending handoff expired" for each expired entry and
// publishes "taqen:handoff-expired" when a bus is given.
void taqen_pending_sweep(SiblingHandoffs& tables, const std::optional<server::EventBus>& bus);
// The message and code a failed "analysis.result" answers.
std::pair<std::string, std::string> taqen_verb_outcome(const library::ExternalAnalysisError& e);

// Answers "analysis.result" (every other name is not handled).
class VorelVerbAnswerer final : public server::SiblingVerbAnswerer {
 public:
  VorelVerbAnswerer(runtime::Runtime& rt, std::shared_ptr<library::LibraryService> library,
                    std::shared_ptr<SiblingHandoffs> tables, std::optional<server::EventBus> events);
  std::vector<std::uint64_t> taqen_verb_versions(std::string_view verb) const override;
  boost::asio::awaitable<server::SiblingVerbOutcome> answer_taqen_verb(std::string verb,
                                                                       std::string caller_id,
                                                                       json::Value body) override;

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<library::LibraryService> library_;
  std::shared_ptr<SiblingHandoffs> tables_;
  std::optional<server::EventBus> events_;
};

// Nobody can answer (no window): the request waits out its time and ends
// unanswered. Never approves.
class UnansweredPairPrompt final : public server::PairPrompt {
 public:
  boost::asio::awaitable<std::optional<server::PairAnswer>> ask(
      server::PairRequest request, std::chrono::milliseconds wait) override;
};

struct SiblingLinkParts {
  SiblingLinkConfig config;
  std::filesystem::path data_dir;
  std::shared_ptr<server::PairPrompt> prompt;
  std::shared_ptr<server::SiblingVerbAnswerer> answerer;
  std::shared_ptr<SiblingHandoffs> tables;
  std::optional<server::EventBus> events;
};

// Starts the link and stores it in the host's slot; succeeds at once when a
// link runs already. Errors are "taqen registry: ..." or "taqen listener: ...".
boost::asio::awaitable<std::expected<void, std::string>> start_sibling_link(
    runtime::Runtime& rt, std::shared_ptr<CoreHost> host, SiblingLinkParts parts);

// How the link's listener ended, as its stop logs it: nothing for success,
// "taqen listener task failed: ..." when its task failed to finish, else
// "taqen listener ended with ...".
void log_sibling_listener_end(const std::expected<void, server::ServerError>& ended);

}  // namespace vorel::host
