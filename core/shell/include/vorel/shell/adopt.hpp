#pragma once

// The shell's side of adopting the classic edition: the gate's verdict, the
// launch's adopt state with the job status the page polls, the two view
// models, the bodies of the backup commands, and the adopt page's scheme.
//
// Threading: AdoptState is shared between the main thread (commands), the
// job thread and the status command; `total`, `status` and the window's
// `view` each have their own lock, never held together nor across a call
// into the job; `progress` is one atomic word. The command bodies here block
// their caller (run them on a worker, not the main thread).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/adopt/host.hpp"
#include "vorel/json/value.hpp"

namespace vorel::shell {

namespace fs = std::filesystem;

struct AdoptStatus {
  enum class Phase { Idle, Running, Done, Failed };
  Phase phase = Phase::Idle;
  std::string message;  // Failed
  fs::path backup;      // Done
};

struct AdoptState {
  fs::path profile_folder;
  std::string app_version;
  std::optional<fs::path> sealed_backup;
  std::shared_ptr<std::atomic<std::uint64_t>> progress =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex total_mu;
  std::uint64_t total = 0;
  std::mutex status_mu;
  AdoptStatus status;
};

std::shared_ptr<AdoptState> new_adopt_state(fs::path profile, std::optional<fs::path> sealed,
                                            std::string app_version);

enum class AdoptView { Adopt, Backup };

struct AdoptWindowState {
  std::optional<fs::path> webview_folder;
  std::shared_ptr<AdoptState> adopt;
  std::mutex view_mu;
  AdoptView view = AdoptView::Adopt;
};

// Whether the gate runs: the adopt request, or a profile chosen for adoption.
bool adopt_gate_applies(bool adopt_request, std::string_view profile_source);

struct GateVerdict {
  enum class Kind { Normal, Adopt, Failure };
  Kind kind = Kind::Normal;
  std::optional<fs::path> sealed;  // Adopt
  std::string text;                // Failure
};

// The gate's check. Finishes an interrupted restore first, discards
// interrupted backups (keeping damaged sealed ones), then reads the marker
// up to three times. `say` receives the standard-error lines (without the
// line end), e.g. "vorel: removed interrupted backup <folder> (none)".
GateVerdict adopt_gate_check(const fs::path& profile, bool existed, adopt::AdoptHost& host,
                             const std::function<void(const std::string&)>& say);

// {phase, done, total, step, error}.
json::Value adopt_status_json(AdoptState& state);
// Moves Idle/Failed to Running; false when a job runs or is done.
bool adopt_try_begin(AdoptState& state);
// The job: inventory for the count, then the backup (or finishing the sealed
// one). Answers the main backup folder or the page's error text.
std::expected<fs::path, std::string> run_adopt(AdoptState& state);
// Stores the job's end in the status.
void adopt_job_finished(AdoptState& state, const std::expected<fs::path, std::string>& result);

json::Value adopt_view_model(AdoptState& state);
json::Value backup_view_model(const fs::path& profile);

// {ok, message}; {ok: false, cancelled: true, message: "Cancelled. Nothing was changed."}.
json::Value backup_command_reply(bool ok, const std::string& message);
json::Value cancelled_answer();

// What a restore checks while the Core still runs: a usable backup, its
// manifest, the two lock probes, every copy. The reply on failure.
std::expected<fs::path, json::Value> restore_precheck(const fs::path& profile,
                                                      adopt::AdoptHost& host);
// The restore itself (after the Core stopped): the reply.
json::Value run_backup_restore(const fs::path& profile, adopt::AdoptHost& host);
json::Value run_backup_delete(const fs::path& profile);
json::Value delete_set_aside_folders(const fs::path& profile, adopt::AdoptHost& host);

inline constexpr std::string_view kRestoreQuestion =
    "Restore the backup now? Close Vorel (classic) first.";
inline constexpr std::string_view kDeleteBackupQuestion = "Delete the backup? This cannot be undone.";
inline constexpr std::string_view kDeleteSetAsideQuestion =
    "Delete the files set aside by the restore?";
inline constexpr std::string_view kRestoreTimeoutText =
    "Vorel could not stop in time; nothing was restored. Quit Vorel and try again.";

struct AdoptPageResponse {
  int status = 404;
  std::string content_type;  // empty for the 404
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // the three security headers
};
// The adopt scheme: "" and "index.html", "adopt.js", "adopt.css" (leading
// "/" removed, query dropped); anything else 404 with an empty body.
AdoptPageResponse serve_adopt_page(std::string_view path);

}  // namespace vorel::shell
