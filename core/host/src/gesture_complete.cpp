// The completion stages of the gesture channels and the channels object.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>

#include "vorel/host/compatibility_proof.hpp"
#include "vorel/host/gesture_channels.hpp"
#include "vorel/host/gesture_report.hpp"
#include "vorel/host/training_host.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/processors/benchmark.hpp"
#include "vorel/processors/host.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/stems/set_record.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::host {

namespace {

namespace gp = server::gesture_payload;
using GestureWiringRef = std::shared_ptr<const GestureWiring>;

constexpr std::string_view kGestureCompleteLogTarget = "vorel_core::gestures";

// Relies on the declaration order of GestureKind: a kind up to and including Confirm counts as a
// dialog, one declared after it does not. A new kind must be placed on the right side of Confirm,
// because gesture_complete_proof refuses picked paths from a kind that fails this test.
bool is_dialog_kind(server::GestureKind k) {
  return static_cast<int>(k) <= static_cast<int>(server::GestureKind::Confirm);
}

std::int64_t gesture_now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return ms < 0 ? 0 : ms;
}

std::string_view role_word(stems::StemRole role) {
  std::string_view text = stems::stem_role_text(role);  // "stem.vocals"
  if (text == "stem.vocals") return "Vocals";
  if (text == "stem.drums") return "Drums";
  if (text == "stem.bass") return "Bass";
  if (text == "stem.other") return "Other";
  if (text == "stem.guitar") return "Guitar";
  // The last role is reached by falling through, so a role added to StemRole needs its own line
  // above or its file is exported as "Piano".
  return "Piano";
}

// A stem's bytes. The file is judged again on the opened descriptor: a pipe
// or a device put there since the set was looked up is refused, not waited
// on or read without end.
std::expected<std::string, storage::IoError> read_whole_file(const std::filesystem::path& p) {
  auto file = storage::open_regular_file(p, storage::LinkRule::Refuse);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string bytes;
  // The size only saves reallocations. The loop below reads until end of file, so a file that grew
  // or shrank after the stat is still taken as it is.
  bytes.reserve(static_cast<std::size_t>(file->stat().st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(storage::io_error_from_errno(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Chosen stays empty unless the outcome is Done with exactly one path, and that empty value is
// still handed to set_pending_storage_location. A cancelled dialog therefore goes through the same
// call as a picked folder.
IpcReply choose_storage_location(const GestureWiring& w, const GestureReport& report) {
  std::optional<std::string> chosen;
  if (report.outcome == GestureOutcome::Done && report.paths && report.paths->size() == 1) {
    chosen = report.paths->front();
  }
  // This payload is answered before gesture_complete_training, so check_picked_paths never sees
  // its path and the same test is made here.
  if (chosen && (!chosen->starts_with('/') || chosen->find('\0') != std::string::npos)) {
    return reply_err_code("a picked folder must be an absolute path", "bad_request");
  }
  auto view = storage::set_pending_storage_location(w.core.data_dir, chosen);
  if (!view) return reply_err_storage_location(view.error());
  return reply_ok(storage::storage_location_to_json(*view));
}

boost::asio::awaitable<IpcReply> complete_stems_export(GestureWiringRef w, gp::ExportStems p,
                                                       std::vector<std::string> paths) {
  auto stems = require_stems(w->core.library);
  if (!stems) co_return std::move(stems.error());
  // A dialog closed without a choice arrives as an empty list and is answered with a count of 0,
  // before any track is looked up.
  if (paths.empty()) co_return reply_ok(json::Value::from_u64(0));
  auto lookup = (*stems)->stem_track_folder(p.track_id);
  auto folder = co_await std::move(lookup);
  if (!folder) co_return reply_err(folder.error());
  // Two layers are unwrapped: the outer one fails when the lookup itself failed, the inner one is
  // empty when the lookup worked but gave no folder.
  if (!*folder) co_return reply_err("track is unavailable");
  std::filesystem::path track_folder = **folder;
  std::filesystem::path dest = paths.front();
  // The copying blocks on disk, so it runs as a blocking job. The lambda captures by value and so
  // does not depend on this coroutine's locals.
  auto copy = runtime::spawn_blocking(*w->core.rt, [track_folder, p, dest] {
    return export_stem_set(track_folder, p.track_id, p.set_id, dest);
  });
  co_return co_await std::move(copy);
}

boost::asio::awaitable<IpcReply> complete_benchmark_export(GestureWiringRef w, gp::ExportBenchmark p,
                                                           std::vector<std::string> paths) {
  auto host = require_processor_host(w->core.library);
  if (!host) co_return std::move(host.error());
  // False tells the caller that nothing was exported; a written report answers true. The host is
  // required first, so a missing host is an error even when the dialog was cancelled.
  if (paths.empty()) co_return reply_ok(false);
  auto processor_host = *host;
  std::filesystem::path dest = paths.front();
  auto write = runtime::spawn_blocking(*w->core.rt, [processor_host, p, dest] {
    // Listing the benchmarks and writing the file share one blocking job, and the export time is
    // taken only after the listing succeeded.
    auto reports = processors::list_processor_benchmarks(processor_host->store());
    if (!reports) return reply_err_processor(reports.error());
    return export_benchmark_report(*reports, p.benchmark_id, dest, gesture_now_unix_ms());
  });
  co_return co_await std::move(write);
}

boost::asio::awaitable<IpcReply> complete_adapter_import(GestureWiringRef w, gp::ImportAdapter p,
                                                         std::vector<std::string> paths) {
  // Null is the answer for a cancelled dialog and also for more than one path, since an import
  // takes a single source.
  if (paths.size() != 1) co_return reply_ok(nullptr);
  if (!w->adapters) {
    co_return reply_err_code("adapters:import-from-dialog: Core's half of this gesture is not ported yet",
                             "not_ported");
  }
  // The check runs on the merged details, not on the caller's part alone, so what is judged is
  // exactly what is then moved into the import.
  json::Value merged = merge_import_details(w->adapters->default_import_details(), p.details);
  if (auto refused = w->adapters->import_details_error(merged)) co_return reply_err(*refused);
  auto import = w->adapters->import_with_acknowledgement(w->core.data_dir, paths.front(),
                                                         std::move(merged));
  auto imported = co_await std::move(import);
  if (!imported) co_return reply_err(imported.error());
  co_return reply_ok(std::move(*imported));
}

// Joins the server's two gesture calls to the stages: begin runs gesture_begin_halves and finish
// runs gesture_complete_proof. The wiring is immutable and shared, and each stage receives its own
// reference, so a gesture still in progress keeps it alive after this object is gone. The session
// context is not used by either call.
class CoreGestureChannels final : public server::GestureChannels {
 public:
  explicit CoreGestureChannels(GestureWiring w)
      : wiring_(std::make_shared<const GestureWiring>(std::move(w))) {}

  boost::asio::awaitable<server::GestureBeginOutcome> begin(server::ShellSessionContext,
                                                            std::string channel,
                                                            json::Array args) override {
    auto task = gesture_begin_halves(wiring_, std::move(channel), std::move(args));
    co_return co_await std::move(task);
  }
  boost::asio::awaitable<json::Value> finish(server::ShellSessionContext,
                                             server::ClaimedGesture gesture,
                                             json::Value report) override {
    auto task = gesture_complete_proof(wiring_, std::move(gesture), std::move(report));
    co_return co_await std::move(task);
  }

 private:
  std::shared_ptr<const GestureWiring> wiring_;
};

}  // namespace

// Opening the form changes nothing in the Core: the call is logged and the diagnostic flag is
// echoed back.
IpcReply reply_feedback_open(const std::string& kind, bool diag_attached) {
  storage::log_info(kGestureCompleteLogTarget, "feedback form opened",
                    {{"kind", kind}, {"diag_attached", diag_attached}});
  json::Object data;
  data.push_back("diagAttached", diag_attached);
  return reply_ok(json::Value(std::move(data)));
}

// An empty list passes, because a cancelled dialog is judged by the later stages. An embedded NUL
// is refused since a system call would stop at it and act on a shorter path than the one checked.
std::optional<IpcReply> check_picked_paths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!p.starts_with('/') || p.find('\0') != std::string::npos) {
      return reply_err_code("a picked path must be absolute", "bad_request");
    }
  }
  return std::nullopt;
}

// Shared by both exports. The write blocks, so the coroutines in this file reach it only from
// within spawn_blocking jobs.
std::expected<void, storage::IoError> replace_file_durably(const std::filesystem::path& dest,
                                                           std::string_view bytes) {
  storage::AtomicWriteOptions options;
  options.unique = true;
  return storage::write_file_atomic_blocking(dest, bytes, options);
}

// Copies each file of one stem set into dest_folder and answers with the number written. The first
// failure ends the export with an error, and files written before it stay in the folder. Blocks on
// disk throughout.
IpcReply export_stem_set(const std::filesystem::path& track_folder, const std::string& track_id,
                         const std::string& set_id, const std::filesystem::path& dest_folder) {
  auto sets = stems::load_stem_sets(track_folder, track_id);
  const stems::StemSetRecordV1* set = nullptr;
  for (const auto& s : sets) {
    if (s.id == set_id) {
      set = &s;
      break;
    }
  }
  if (!set) return reply_err("stem set is unavailable");
  // The first six UTF-16 units, never splitting a character.
  std::string prefix(json::js_truncate(track_id, 6));
  std::uint64_t count = 0;
  for (const auto& file : set->files) {
    // The path is looked up again for each role, so a stem that has gone since the set was loaded
    // is reported as unavailable.
    auto source = stems::find_stem_set(track_folder, track_id, set_id, file.role);
    if (!source) return reply_err_stems("stem is unavailable");
    auto bytes = read_whole_file(*source);
    // A pipe, device or similar in the stem's place is told to the user as a missing stem; other
    // read failures keep their own error.
    if (!bytes && storage::is_not_regular_file(bytes.error()))
      return reply_err_stems("stem is unavailable");
    if (!bytes) return reply_err_stems(bytes.error());
    // Role "stem.vocals" of track "abcdef123" becomes "Vocals-abcdef.wav". Tracks that share their
    // first six units get the same names, so exporting both to one folder replaces the first one's
    // files.
    auto dest = dest_folder / (std::string(role_word(file.role)) + "-" + prefix + ".wav");
    if (auto written = replace_file_durably(dest, *bytes); !written) {
      return reply_err_stems(written.error());
    }
    ++count;
  }
  return reply_ok(json::Value::from_u64(count));
}

// The time is a parameter, so the same reports and time are serialized without reading the clock
// here.
IpcReply export_benchmark_report(const std::vector<json::Value>& reports,
                                 const std::string& benchmark_id,
                                 const std::filesystem::path& dest, std::int64_t exported_at) {
  const json::Value* run = nullptr;
  for (const auto& r : reports) {
    const json::Value* id = r.find("id");
    // A report whose id is missing or not a string is passed over; it does not fail the export.
    if (id && id->is_string() && id->as_string() == benchmark_id) {
      run = &r;
      break;
    }
  }
  if (!run) return reply_err("benchmark is unavailable");
  std::string text = processors::serialize_benchmark_export(*run, exported_at);
  if (auto written = replace_file_durably(dest, text); !written) {
    return reply_err(written.error().text());
  }
  return reply_ok(true);
}

// Works on top-level members only: a nested object in details is inserted whole, not merged with
// its counterpart. Defaults that are not an object are replaced by an empty one, and details that
// are not an object add nothing.
json::Value merge_import_details(json::Value defaults, const json::Value& details) {
  if (!defaults.is_object()) defaults = json::Value(json::Object{});
  if (details.is_object()) {
    for (const auto& m : details.as_object()) defaults.as_object().insert(m.key, m.value);
  }
  return defaults;
}

// The order of the tests matters. An unreadable report and paths from a non-dialog kind are
// refused first, then a Failed outcome ends the gesture for every payload, so the stages below see
// only Done or Cancelled.
boost::asio::awaitable<IpcReply> gesture_complete_proof(GestureWiringRef w, server::ClaimedGesture claimed,
                                                        json::Value report_value) {
  auto report = read_gesture_report(report_value);
  if (!report) co_return reply_err_code("gesture report is invalid", "bad_request");
  if (report->paths && !is_dialog_kind(claimed.kind)) {
    co_return reply_err_code_owned(claimed.channel + ": this gesture returns no paths",
                                   "bad_request");
  }
  if (report->outcome == GestureOutcome::Failed) {
    co_return reply_err_owned(report->error ? *report->error
                                            : claimed.channel + ": the gesture failed");
  }
  const bool done = report->outcome == GestureOutcome::Done;
  // Acknowledge and OpenFeedback do not look at done, so a cancelled gesture gets the same reply
  // as a finished one.
  if (std::holds_alternative<gp::Acknowledge>(claimed.payload)) co_return reply_ok(nullptr);
  if (std::holds_alternative<gp::ChooseStorageLocation>(claimed.payload)) {
    co_return choose_storage_location(*w, *report);
  }
  if (auto* fb = std::get_if<gp::OpenFeedback>(&claimed.payload)) {
    co_return reply_feedback_open(fb->kind, fb->diag_attached);
  }
  if (auto* proof = std::get_if<gp::RunCompatibilityProof>(&claimed.payload)) {
    // A choice sent along with a cancelled outcome is dropped, so the proof stage sees no choice.
    std::optional<std::uint32_t> choice = done ? report->choice : std::nullopt;
    auto task = complete_compatibility_proof(w->core.library, std::move(proof->adapter_id), choice);
    co_return co_await std::move(task);
  }
  // Files must be the only alternative left here. std::get throws on any other, so a new payload
  // type needs its own branch above.
  auto& files = std::get<gp::Files>(claimed.payload);
  std::vector<std::string> paths;
  // Paths count only when the outcome is Done; otherwise the list stays empty, which the file
  // stages read as nothing picked.
  if (done && report->paths) paths = std::move(*report->paths);
  auto task = gesture_complete_training(w, std::move(files.inner), std::move(paths));
  co_return co_await std::move(task);
}

boost::asio::awaitable<IpcReply> gesture_complete_training(GestureWiringRef w,
                                                            server::FileGesturePayload payload,
                                                            std::vector<std::string> paths) {
  // Runs before any branch, so the stages below can take each path as absolute and free of NUL
  // bytes.
  if (auto refused = check_picked_paths(paths)) co_return std::move(*refused);
  if (auto* p = std::get_if<gp::ExportStems>(&payload)) {
    auto task = complete_stems_export(w, std::move(*p), std::move(paths));
    co_return co_await std::move(task);
  }
  if (auto* p = std::get_if<gp::ExportBenchmark>(&payload)) {
    auto task = complete_benchmark_export(w, std::move(*p), std::move(paths));
    co_return co_await std::move(task);
  }
  if (auto* p = std::get_if<gp::ImportAdapter>(&payload)) {
    auto task = complete_adapter_import(w, std::move(*p), std::move(paths));
    co_return co_await std::move(task);
  }
  // The folder scan is the training service's own machinery.
  auto training = require_training(w->core.library);
  if (!training) co_return std::move(training.error());
  // The service is required before this test, so a cancelled scan still reports a missing training
  // service. With it present, anything but one folder answers null.
  if (paths.size() != 1) co_return reply_ok(nullptr);
  auto scan = scan_training_folder(w->core.library, std::move(paths[0]));
  auto scanned = co_await std::move(scan);
  if (!scanned) co_return reply_err_owned(std::move(scanned.error()));
  co_return reply_ok(std::move(*scanned));
}

std::shared_ptr<server::GestureChannels> make_core_gesture_channels(GestureWiring wiring) {
  return std::make_shared<CoreGestureChannels>(std::move(wiring));
}

}  // namespace vorel::host
