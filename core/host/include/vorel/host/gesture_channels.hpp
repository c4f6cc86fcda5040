#pragma once

// The Core's halves of the gesture channels: the begin halves (look up what
// the verb names, refuse what cannot be done now, build the native action's
// spec and the payload kept with the ticket) and the two completion stages
// (read and check the shell's report, then finish the verb). The server's
// gesture frame runs the channel check and the ledger; both the shell routes
// and the in-process desktop shell reach these halves through the one
// `GestureChannels` object the start-up makes.
//
// Threading: every operation is a task on the Core's runtime; file work runs
// on the blocking pool; no lock is held across a wait.
// Lifetime: the channels object keeps copies of the handles it borrows.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/host/reply.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/value.hpp"
#include "vorel/server/shell_routes.hpp"

namespace vorel::host {

// What the gestures need of the adapter library. Until the adapters side
// provides it, `adapters:reveal` and `adapters:import-from-dialog` answer
// "<channel>: Core's half of this gesture is not ported yet".
class AdapterLibraryGestures {
 public:
  virtual ~AdapterLibraryGestures() = default;
  // The first file of adapter `id` (the page's argument as text, not yet
  // checked), or the refusal's text ("adapter identity is invalid", ...).
  virtual boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
  first_adapter_file(storage::DataDirConfig data_dir, std::string id) = 0;
  // The default import details as a JSON object ({"displayName": ""}).
  virtual json::Value default_import_details() = 0;
  // The decoder's text when `details` is no valid set of import details.
  virtual std::optional<std::string> import_details_error(const json::Value& details) = 0;
  // Imports the picked file or folder, disclosure acknowledged: the
  // imported record, or the failure's text.
  virtual boost::asio::awaitable<std::expected<json::Value, std::string>>
  import_with_acknowledgement(storage::DataDirConfig data_dir, std::filesystem::path picked,
                              json::Value details) = 0;
};

// What the channels borrow.
struct GestureWiring {
  CoreHandles core;
  std::shared_ptr<AdapterLibraryGestures> adapters;  // null: not ported
};

// The begin halves, after the frame's channel check.
boost::asio::awaitable<server::GestureBeginOutcome> gesture_begin_halves(
    std::shared_ptr<const GestureWiring> wiring, std::string channel, json::Array args);

// First completion stage: reads the report, applies the paths and failure
// rules, finishes Acknowledge, ChooseStorageLocation and OpenFeedback, and
// hands the proof and file payloads on.
boost::asio::awaitable<IpcReply> gesture_complete_proof(std::shared_ptr<const GestureWiring> wiring,
                                                        server::ClaimedGesture claimed,
                                                        json::Value report);

// Second stage: every picked path must be absolute ("/" first, no NUL),
// then the file payload's branch.
boost::asio::awaitable<IpcReply> gesture_complete_training(
    std::shared_ptr<const GestureWiring> wiring, server::FileGesturePayload payload,
    std::vector<std::string> paths);

// The channels object for the server's shell routes and the desktop shell.
std::shared_ptr<server::GestureChannels> make_core_gesture_channels(GestureWiring wiring);

// --- pieces with no service behind them (tests call them directly) ---

// {ok:true, data:{diagAttached}} after the info line "feedback form opened"
// with `kind` and `diag_attached`.
IpcReply reply_feedback_open(const std::string& kind, bool diag_attached);

// "a picked path must be absolute" (bad_request) unless every path begins
// with "/" and holds no NUL.
std::optional<IpcReply> check_picked_paths(const std::vector<std::string>& paths);

// Copies every stem of set `set_id` of the track in `track_folder` into
// `dest_folder` as "<Role>-<first six UTF-16 units of the id>.wav", each
// through a temporary in `dest_folder` renamed over the name (mode 0666
// less the umask); answers the count, "stem set is unavailable", "stem is
// unavailable" or the file-system error's text (copies made stay).
IpcReply export_stem_set(const std::filesystem::path& track_folder, const std::string& track_id,
                         const std::string& set_id, const std::filesystem::path& dest_folder);

// Writes {schemaVersion, exportedAt, benchmark} of the report whose `id` is
// `benchmark_id` to `dest` through a temporary renamed over it; answers true,
// "benchmark is unavailable" or the file-system error's text.
IpcReply export_benchmark_report(const std::vector<json::Value>& reports,
                                 const std::string& benchmark_id,
                                 const std::filesystem::path& dest, std::int64_t exported_at);

// The default details with the members of `details` laid over them when it
// is an object (a key already there takes the new value in its place).
json::Value merge_import_details(json::Value defaults, const json::Value& details);

// Writes `bytes` to `dest` through a temporary in its folder, synced and
// renamed over the name; the temporary is removed on failure.
std::expected<void, storage::IoError> replace_file_durably(const std::filesystem::path& dest,
                                                           std::string_view bytes);

}  // namespace vorel::host
