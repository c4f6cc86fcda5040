// The begin halves of the gesture channels: the dispatch's own four
// channels, the reveal and drag-out gestures, the feedback link and the
// dialog gestures.

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/host/compatibility_proof.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/gesture_channels.hpp"
#include "vorel/host/host_facts.hpp"
#include "vorel/host/plugin_host.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/library/detail.hpp"
#include "vorel/library/error.hpp"
#include "vorel/library/verbs.hpp"
#include "vorel/processors/benchmark.hpp"
#include "vorel/processors/host.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/stems/set_record.hpp"
#include "vorel/storage/diag_state.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/feedback.hpp"

namespace vorel::host {

namespace {

namespace gp = server::gesture_payload;
using server::GestureBeginOutcome;
using server::GestureKind;
using server::PendingGesture;
using GestureWiringRef = std::shared_ptr<const GestureWiring>;

// The "not_ported" code lets a caller tell a channel without a begin half from a gesture that was
// tried and failed.
IpcReply not_ported(std::string_view channel) {
  return reply_err_code_owned(std::string(channel) + ": Core's half of this gesture is not ported yet",
                              "not_ported");
}

// The argument's text as String() gives it (a missing one is "null").
std::string text_arg(const json::Array& args, std::size_t i) {
  // Other types are converted, not refused: the number 7 becomes "7". No length limit applies
  // here, unlike in clipped_arg.
  return json::js_string_of_value(server::arg_at(args, i));
}

// A JSON string cut to 128 UTF-16 units on a character boundary; any other
// value gives the empty text.
std::string clipped_arg(const json::Array& args, std::size_t i) {
  // An ASCII id of 200 letters comes out as its first 128, and the number 7 comes out empty where
  // text_arg would give "7".
  const json::Value& v = server::arg_at(args, i);
  return v.is_string() ? std::string(json::js_truncate(v.as_string(), 128)) : std::string();
}


// The whole spec of a reveal or drag gesture is this path value, while the dialog gestures carry
// an object with a title and further keys.
json::Value path_spec(const std::filesystem::path& p) {
  return reply_path(p);
}

// Keeps the "filters" key present in a folder picker's spec, with an empty list as its value.
json::Value no_filters() {
  return json::Value(json::Array{});
}

// --- library tracks ---

boost::asio::awaitable<std::expected<std::filesystem::path, IpcReply>> locate_track_audio(
    const GestureWiring& w, std::string track_id) {
  // The wiring comes by reference, so the caller must keep it alive until this coroutine ends.
  // begin_library does so through the shared pointer in its own frame.
  auto lib = require_library(w.core.library);
  if (!lib) co_return std::unexpected(std::move(lib.error()));
  auto service = w.core.library.library;
  // The service has to report ready before it is asked for a path, because a lookup made earlier
  // could meet a library that is still opening.
  auto ready = library::library_service_ready(service);
  co_await std::move(ready);
  auto lookup = library::track_audio_path(service, std::move(track_id));
  auto path = co_await std::move(lookup);
  if (!path) co_return std::unexpected(reply_err_library(path.error()));
  co_return std::move(*path);
}

// Serves both library channels. A drag first checks that the track is listed, then both share the
// path lookup and differ in the gesture kind they return.
boost::asio::awaitable<GestureBeginOutcome> begin_library(GestureWiringRef w, std::string channel,
                                                          json::Array args) {
  std::string id = text_arg(args, 0);
  const bool drag = channel == "library:dragOut";
  if (drag) {
    auto lib = require_library(w->core.library);
    if (!lib) co_return std::move(lib.error());
    auto service = w->core.library.library;
    auto ready = library::library_service_ready(service);
    co_await std::move(ready);
    auto listing = library::list_library_tracks(service);
    auto tracks = co_await std::move(listing);
    if (!tracks) co_return reply_err_library(tracks.error());
    bool known = std::any_of(tracks->begin(), tracks->end(),
                             [&](const library::LibraryTrack& t) { return t.id == id; });
    // Dragging an unlisted track is not treated as an error: the reply is a successful null and no
    // gesture starts. A reveal skips this check, so an unknown id gets whatever error
    // track_audio_path reports.
    if (!known) co_return reply_ok(nullptr);
  }
  // The id is moved here and not sooner, since the search above reads it by reference.
  auto locate = locate_track_audio(*w, std::move(id));
  auto path = co_await std::move(locate);
  if (!path) co_return std::move(path.error());
  co_return PendingGesture{path_spec(*path), gp::Acknowledge{},
                           drag ? GestureKind::Drag : GestureKind::Reveal};
}

// --- stems ---

boost::asio::awaitable<GestureBeginOutcome> begin_stem_file(GestureWiringRef w, std::string channel,
                                                            json::Array args) {
  // The role is the third argument, after track and set. A value that is not a string becomes
  // empty text and goes through the same parse as the rest.
  const json::Value& role_arg = server::arg_at(args, 2);
  std::string role_name = role_arg.is_string() ? role_arg.as_string() : std::string();
  auto stems = require_stems(w->core.library);
  if (!stems) co_return std::move(stems.error());
  std::string track_id = clipped_arg(args, 0);
  std::string set_id = clipped_arg(args, 1);
  // The role is settled before the folder lookup, so a bad name costs no trip to the library or
  // the disk.
  auto role = stems::parse_stem_role(role_name);
  if (!role) co_return reply_err_stems("unknown stem");
  auto lookup = (*stems)->stem_track_folder(track_id);
  auto folder = co_await std::move(lookup);
  // Two layers are unpacked here: the outer result carries a lookup error, and the inner optional
  // is empty when there is no folder for the track. Both must be checked before the double
  // dereference below.
  if (!folder) co_return reply_err(folder.error());
  if (!*folder) co_return reply_err_stems("stem is unavailable");
  auto track_folder = **folder;
  // The search runs as blocking work away from this coroutine. It captures copies, so it does not
  // depend on variables in this frame.
  auto find = runtime::spawn_blocking(*w->core.rt, [track_folder, track_id, set_id, r = *role] {
    return stems::find_stem_set(track_folder, track_id, set_id, r);
  });
  auto file = co_await std::move(find);
  // The cause of a failed search is not passed on; the caller sees the same text as for a track
  // without a folder.
  if (!file) co_return reply_err_stems("stem is unavailable");
  co_return PendingGesture{path_spec(*file), gp::Acknowledge{},
                           channel == "stems:drag-out" ? GestureKind::Drag : GestureKind::Reveal};
}

// Confirms that the stem set exists before a folder dialog is offered, so the user is not asked to
// choose a target for nothing. The payload carries the two ids and not the folder found here, so
// whoever completes the gesture has to look the set up again.
boost::asio::awaitable<GestureBeginOutcome> begin_stems_export(GestureWiringRef w, json::Array args) {
  std::string track_id = clipped_arg(args, 0);
  std::string set_id = clipped_arg(args, 1);
  auto stems = require_stems(w->core.library);
  if (!stems) co_return std::move(stems.error());
  auto lookup = (*stems)->stem_track_folder(track_id);
  auto folder = co_await std::move(lookup);
  if (!folder) co_return reply_err(folder.error());
  if (!*folder) co_return reply_err("track is unavailable");
  auto track_folder = **folder;
  // Ids stay usable after this call because the closure holds copies; they are moved into the
  // payload at the end.
  auto listing = runtime::spawn_blocking(*w->core.rt, [track_folder, track_id, set_id] {
    auto sets = stems::load_stem_sets(track_folder, track_id);
    return std::any_of(sets.begin(), sets.end(),
                       [&](const stems::StemSetRecordV1& s) { return s.id == set_id; });
  });
  bool found = co_await std::move(listing);
  if (!found) co_return reply_err("stem set is unavailable");
  json::Object spec;
  spec.push_back("title", "Export stems to a folder");
  spec.push_back("filters", no_filters());
  spec.push_back("mayCreate", true);
  co_return PendingGesture{json::Value(std::move(spec)),
                           gp::Files{gp::ExportStems{std::move(track_id), std::move(set_id)}},
                           GestureKind::PickFolder};
}

// --- processors ---

boost::asio::awaitable<GestureBeginOutcome> begin_benchmark_export(GestureWiringRef w, json::Array args) {
  const json::Value& a = server::arg_at(args, 0);
  // A null argument becomes empty text here, where text_arg would give the word "null".
  std::string id = a.is_null() ? std::string() : json::js_string_of_value(a);
  auto host = require_processor_host(w->core.library);
  if (!host) co_return std::move(host.error());
  auto processor_host = *host;
  // Listing the stored reports is blocking work too, and the closure holds its own copy of the
  // host handle.
  auto listing = runtime::spawn_blocking(*w->core.rt, [processor_host] {
    return processors::list_processor_benchmarks(processor_host->store());
  });
  auto reports = co_await std::move(listing);
  if (!reports) co_return reply_err_processor(reports.error());
  // Reports without a string "id" are passed over. The argument was turned into text earlier, so
  // the number 7 matches a report whose id is "7" but not one whose id is the number 7.
  bool found = std::any_of(reports->begin(), reports->end(), [&](const json::Value& r) {
    const json::Value* rid = r.find("id");
    return rid && rid->is_string() && rid->as_string() == id;
  });
  if (!found) co_return reply_err("benchmark is unavailable");
  json::Object filter;
  filter.push_back("name", "JSON");
  filter.push_back("extensions", json::Value(json::Array{json::Value("json")}));
  json::Object spec;
  spec.push_back("title", "Export processor benchmark");
  // The id has matched a stored report by now, so it can go into the suggested name: "b12" gives
  // "vorel-processor-benchmark-b12.json".
  spec.push_back("defaultName", "vorel-processor-benchmark-" + id + ".json");
  spec.push_back("filters", json::Value(json::Array{json::Value(std::move(filter))}));
  co_return PendingGesture{json::Value(std::move(spec)), gp::Files{gp::ExportBenchmark{id}},
                           GestureKind::SaveFile};
}

// --- adapters ---

GestureBeginOutcome begin_adapter_import(const json::Array& args) {
  // Acknowledgement follows JavaScript truthiness, so true, 1 or a non-empty string passes, while
  // false, 0, null or an empty string is refused before a dialog is built.
  if (!server::js_truthy(server::arg_at(args, 2))) return reply_err("style disclosure must be acknowledged");
  const json::Value& format = server::arg_at(args, 0);
  // The format decides the picker: "peft" is a folder, and any other value gets a file picker. The
  // extension filter is added for an exact "safetensors", so a different value leaves the file
  // list unfiltered.
  const bool peft = format.is_string() && format.as_string() == "peft";
  const bool safetensors = format.is_string() && format.as_string() == "safetensors";
  json::Array filters;
  if (safetensors) {
    json::Object f;
    f.push_back("name", "Safetensors");
    f.push_back("extensions", json::Value(json::Array{json::Value("safetensors")}));
    filters.emplace_back(std::move(f));
  }
  json::Object spec;
  spec.push_back("title", peft ? "Choose PEFT adapter folder" : "Choose Safetensors adapter");
  spec.push_back("button", "Import adapter");
  spec.push_back("filters", json::Value(std::move(filters)));
  // The second argument travels on as raw JSON, with no check of its type or content at this
  // stage.
  return PendingGesture{json::Value(std::move(spec)),
                        gp::Files{gp::ImportAdapter{server::arg_at(args, 1)}},
                        peft ? GestureKind::PickFolder : GestureKind::PickFile};
}

// Asks for the proofs service first, so the user does not confirm a run that has nothing to carry
// it out. The record id from the first argument is not checked here; it goes into the payload as
// text.
GestureBeginOutcome begin_proof_confirm(const GestureWiring& w, const json::Array& args) {
  auto proofs = require_compatibility_proofs(w.core.library);
  if (!proofs) return std::move(proofs.error());
  json::Object spec;
  spec.push_back("title", "Run engine compatibility proof");
  spec.push_back("message", "This temporarily restarts the local ACE-Step engine and uses GPU memory.");
  spec.push_back("detail",
                 "Vorel will test one acknowledged adapter-library record against the exact active "
                 "engine pack. Create is paused while the empty-root and adapter-root checks run. "
                 "This does not enable the adapter for generation or upload any result.");
  spec.push_back("buttons",
                 json::Value(json::Array{json::Value("Cancel"), json::Value("Run compatibility proof")}));
  // Both ids are positions in the buttons list, and 0 is "Cancel". If the buttons are reordered,
  // these must change with them, or the default would start an engine restart.
  spec.push_back("defaultId", 0);
  spec.push_back("cancelId", 0);
  return PendingGesture{json::Value(std::move(spec)), gp::RunCompatibilityProof{text_arg(args, 0)},
                        GestureKind::Confirm};
}

// The adapter wiring is optional. Without it the channel answers as not ported, the same reply
// that gesture_begin_halves gives for an import.
boost::asio::awaitable<GestureBeginOutcome> begin_adapter_reveal(GestureWiringRef w, json::Array args) {
  if (!w->adapters) co_return not_ported("adapters:reveal");
  auto lookup = w->adapters->first_adapter_file(w->core.data_dir, text_arg(args, 0));
  auto file = co_await std::move(lookup);
  if (!file) co_return reply_err(file.error());
  co_return PendingGesture{path_spec(*file), gp::Acknowledge{}, GestureKind::Reveal};
}

// Builds the path in stages: the data folder is resolved, the adapters root is taken from it, and
// the proof's audio path from that root. A failure to resolve the data folder gets the storage
// location reply, a failed path a plain error.
GestureBeginOutcome begin_proof_reveal(const GestureWiring& w, const json::Array& args) {
  auto data = storage::resolve_data_dir(w.core.data_dir);
  if (!data) return reply_err_storage_location(data.error());
  auto path = proof_audio_path(resolve_adapters_root(*data), text_arg(args, 0));
  if (!path) return reply_err(path.error());
  return PendingGesture{path_spec(*path), gp::Acknowledge{}, GestureKind::Reveal};
}

// --- feedback ---

boost::asio::awaitable<GestureBeginOutcome> begin_feedback(GestureWiringRef w, json::Array args) {
  // The kind is checked first because it is the one argument that can refuse the request; the
  // attach flag falls back to no attachment.
  const json::Value& kind_arg = server::arg_at(args, 0);
  auto kind = kind_arg.is_string() ? storage::parse_feedback_kind(kind_arg.as_string())
                                   : std::nullopt;
  if (!kind) co_return reply_err("unknown feedback kind");
  const json::Value& attach = server::arg_at(args, 1);
  // Stays empty when no reference was asked for or none was found. The payload reports whether it
  // is set, so it tells what was really attached and not what was requested.
  std::optional<std::string> diag;
  // Needs a real JSON true: 1 or "true" attaches nothing, unlike the truthiness test in
  // begin_adapter_import. The reference is read from the default data folder, not from the one in
  // data_dir.
  if (attach.is_bool() && attach.as_bool()) {
    diag = storage::read_last_diag_ref_file(w->core.default_data_dir);
  }
  storage::FeedbackParams params;
  params.version = w->core.identity.version;
  params.diag_ref = diag;
  params.unofficial = !storage::is_official_build(storage::endpoint_settings_from_env());
  params.os = storage::feedback_os_kind("linux", "");
  // Uses the host's prober when one is wired and makes a new one otherwise, so feedback works
  // without a plugin host.
  auto prober = w->core.host && w->core.host->hardware ? w->core.host->hardware
                                                      : hardware::new_hardware_prober();
  auto probe = hardware::probe_hardware_report(prober);
  auto report = co_await std::move(probe);
  storage::FeedbackSystemFacts facts;
  facts.platform = "linux";
  // The summary names the system itself; the version text starts with it.
  std::string version = os_version_string();
  // Drops the six characters of "Linux " so the name is not repeated: "Linux 6.8" becomes "6.8". A
  // text without that prefix is kept whole.
  facts.os_version = version.starts_with("Linux ") ? version.substr(6) : version;
  // A failed probe does not stop the feedback: the hardware facts keep their defaults and the link
  // is still built from the rest.
  if (report) {
    facts.arch = report->arch + (report->rosetta ? " (Rosetta 2)" : "");
    facts.cpu = report->cpu;
    facts.graphics = hardware::hardware_report_notes(*report);
    facts.memory_mb = static_cast<double>(report->memory_mb);
  }
  params.system = storage::feedback_system_summary(facts);
  auto link = storage::feedback_url(*kind, params);
  if (!link) co_return reply_err(link.error().text());
  json::Object spec;
  spec.push_back("url", *link);
  co_return PendingGesture{
      json::Value(std::move(spec)),
      gp::OpenFeedback{std::string(storage::feedback_kind_name(*kind)), diag.has_value()},
      GestureKind::OpenUrl};
}

// --- the dispatch's own channels ---

GestureBeginOutcome begin_choose_location() {
  // Needs no wiring or arguments, so this half cannot refuse; the chosen folder is dealt with once
  // the dialog has answered.
  json::Object spec;
  spec.push_back("title", "Choose the folder for Vorel data");
  spec.push_back("button", "Use this folder");
  spec.push_back("filters", no_filters());
  spec.push_back("mayCreate", true);
  return PendingGesture{json::Value(std::move(spec)), gp::ChooseStorageLocation{},
                        GestureKind::PickFolder};
}

GestureBeginOutcome begin_restart(const GestureWiring& w) {
  // The plugin host and its queue may both be absent, and the checks run in that order before
  // entries is read. An absent queue counts as empty, so the restart goes ahead.
  if (w.core.plugins && w.core.plugins->queue() && !w.core.plugins->queue()->entries().empty()) {
    return reply_err(
        "Wait for queued plugin downloads to finish or cancel them before restarting.");
  }
  // A relaunch needs no details, so its spec is an empty object.
  return PendingGesture{json::Value(json::Object{}), gp::Acknowledge{}, GestureKind::Relaunch};
}

GestureBeginOutcome begin_scan_folder(const GestureWiring& w) {
  // Training must be available before the user is asked for a folder. Unlike the export and
  // storage pickers, this spec does not set "mayCreate", as the folder is meant to hold songs
  // already.
  auto training = require_training(w.core.library);
  if (!training) return std::move(training.error());
  json::Object spec;
  spec.push_back("title", "Choose a folder of your songs");
  spec.push_back("filters", no_filters());
  return PendingGesture{json::Value(std::move(spec)), gp::Files{gp::ScanFolder{}},
                        GestureKind::PickFolder};
}

}  // namespace

// Picks the begin half by exact channel name and returns either a pending gesture or a finished
// reply. Coroutine halves receive their own copy of the wiring pointer and take over the
// arguments; the plain functions borrow both, which works because they finish before this frame
// goes away.
boost::asio::awaitable<GestureBeginOutcome> gesture_begin_halves(GestureWiringRef w, std::string channel,
                                                                 json::Array args) {
  if (channel == "library:reveal" || channel == "library:dragOut") {
    // The channel is moved inside the matching branch alone, so later comparisons and the final
    // fallback still see its text.
    auto task = begin_library(w, std::move(channel), std::move(args));
    co_return co_await std::move(task);
  }
  if (channel == "storage:choose-location") co_return begin_choose_location();
  if (channel == "storage:restart-to-apply") co_return begin_restart(*w);
  // The reveal stage.
  if (channel == "stems:reveal" || channel == "stems:drag-out") {
    auto task = begin_stem_file(w, std::move(channel), std::move(args));
    co_return co_await std::move(task);
  }
  if (channel == "adapters:reveal") {
    auto task = begin_adapter_reveal(w, std::move(args));
    co_return co_await std::move(task);
  }
  if (channel == "adapters:reveal-compatibility-proof") co_return begin_proof_reveal(*w, args);
  if (channel == "feedback:open") {
    auto task = begin_feedback(w, std::move(args));
    co_return co_await std::move(task);
  }
  // The dialog stage.
  if (channel == "stems:export") {
    auto task = begin_stems_export(w, std::move(args));
    co_return co_await std::move(task);
  }
  if (channel == "processors:export-benchmark") {
    auto task = begin_benchmark_export(w, std::move(args));
    co_return co_await std::move(task);
  }
  if (channel == "adapters:import-from-dialog") {
    // Checked here because begin_adapter_import receives just the arguments and cannot see the
    // wiring.
    if (!w->adapters) co_return not_ported(channel);
    co_return begin_adapter_import(args);
  }
  if (channel == "training:scanFolder") co_return begin_scan_folder(*w);
  if (channel == "adapters:run-compatibility-proof") co_return begin_proof_confirm(*w, args);
  // A name that matched nothing above ends here, so a new channel needs its own branch before it
  // can start a gesture.
  co_return not_ported(channel);
}

}  // namespace vorel::host
