/*
 * Carries out the library's calls and registers them as "library:" verbs for the server. A verb
 * handler checks its JSON arguments, awaits a coroutine that does the work, and turns the outcome
 * into a JSON answer or an error text. Changes to tracks, folders and prompts go through
 * edit_track or edit_document, which wait for start-up, hold the document lock and let a callback
 * edit a copy that is kept only once it has been saved. Lists are copied out under the same lock.
 * Removing a track is left to remove_track, which has its own locking.
 */
#include "vorel/library/verbs.hpp"

#include <algorithm>
#include <functional>

#include "vorel/json/ecma.hpp"
#include "vorel/media/analysis_json.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/detail.hpp"
#include "vorel/library/folders.hpp"
#include "vorel/library/prompts.hpp"
#include "vorel/library/removal.hpp"
#include "vorel/library/service.hpp"
#include "vorel/server/verb_args.hpp"

namespace vorel::library {

namespace asio = boost::asio;
using server::VerbResult;

namespace {

// The change applied to the working copy of one track: whether it changed
// anything, or a refusal. `folders` is the document's folder list.
using TrackChange = std::function<std::expected<bool, LibraryError>(
    TrackRecord& track, const std::vector<FolderRecord>& folders, double now)>;

// The frame of the one-track verbs: under the document lock, change a copy
// of the track; when it changed, save the document with the copy in its
// place and only then keep it.
asio::awaitable<std::expected<LibraryTrack, LibraryError>> edit_track(
    std::shared_ptr<LibraryService> service, std::string id, TrackChange change) {
  auto store = co_await library_service_ready(service);
  // Declared outside the locked block so that the edited copy is still there for building the view
  // after the lock is released.
  TrackRecord edited;
  {
    auto guard = co_await store->lock.lock();
    auto doc = co_await ensure_library_loaded(*store);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    TrackLibraryDocument& loaded = **doc;
    // Read once and handed to the change, so every time it stamps on the track is the same.
    const double now = store->clock();
    auto it = std::find_if(loaded.tracks.begin(), loaded.tracks.end(),
                           [&](const TrackRecord& t) { return t.id == id; });
    if (it == loaded.tracks.end()) co_return std::unexpected(unknown_track_error(id));
    const std::size_t at = static_cast<std::size_t>(it - loaded.tracks.begin());
    // The change works on this copy, so a refusal or a failed save leaves the loaded track
    // untouched.
    edited = *it;
    auto changed = change(edited, loaded.folders, now);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    // When nothing changed, the save is skipped and the caller still gets a view of the track,
    // just as after a change.
    if (*changed) {
      // Only one track differs, so the loaded document is passed as it is, with the edited record
      // standing in at its index. This spares the full copy that edit_document makes.
      auto saved = co_await save_library_document(*store, loaded, &edited, at);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      loaded.tracks[at] = edited;
    }
  }
  // Asked only once the lock is released: the processor host is never
  // waited on under the document lock.
  co_return build_library_track_view(*service, edited);
}

VerbResult answer(std::expected<LibraryTrack, LibraryError> r) {
  if (!r) return server::verb_err(r.error().text());
  return server::verb_ok(serialize_library_track(std::move(*r)));
}

// A change of the working copy of the whole document: whether it changed
// anything, or a refusal. The store is passed for its clock and random
// source, read only by the changes that need them.
using DocumentChange = std::function<std::expected<bool, LibraryError>(
    TrackLibraryDocument& work, TrackLibraryStore& store)>;

// The frame of the verbs that change folders and prompts: under the
// document lock, change a full copy; when it changed, save it and only then
// keep it.
asio::awaitable<std::expected<void, LibraryError>> edit_document(
    std::shared_ptr<LibraryService> service, DocumentChange change) {
  auto store = co_await library_service_ready(service);
  auto guard = co_await store->lock.lock();
  auto doc = co_await ensure_library_loaded(*store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // A full copy, because a change may touch several lists at once: removing a folder works on both
  // folders and tracks. A refusal simply drops the copy.
  TrackLibraryDocument work = **doc;
  auto changed = change(work, *store);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (*changed) {
    auto saved = co_await save_library_document(*store, work);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // Replaces the whole loaded document, so pointers and references into the old one, doc
    // included, must not be used for its contents after this line.
    store->loaded = std::move(work);
  }
  co_return std::expected<void, LibraryError>();
}

// A copy of what `read` takes from the loaded document, under the lock.
template <class T>
asio::awaitable<std::expected<T, LibraryError>> read_document(
    std::shared_ptr<LibraryService> service, std::function<T(const TrackLibraryDocument&)> read) {
  // read runs while the lock is held, so its result must own its data. A view or pointer into the
  // document could be out of date once the lock is gone.
  auto store = co_await library_service_ready(service);
  auto guard = co_await store->lock.lock();
  auto doc = co_await ensure_library_loaded(*store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read(**doc);
}

// Sorts indexes instead of records, which avoids moving whole tracks around. Created times of 10,
// 30 and 20 give the order 1, 2, 0. The stable sort keeps tracks with equal times in document
// order.
std::vector<std::size_t> newest_first(const std::vector<TrackRecord>& tracks) {
  std::vector<std::size_t> order(tracks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tracks[a].created_at > tracks[b].created_at;
  });
  return order;
}

json::Value folder_list_json(const std::vector<LibraryFolder>& folders) {
  json::Array out;
  out.reserve(folders.size());
  for (const LibraryFolder& f : folders) out.push_back(serialize_library_folder(f));
  return json::Value(std::move(out));
}

}  // namespace

asio::awaitable<std::expected<std::vector<LibraryTrack>, LibraryError>> list_library_tracks(
    std::shared_ptr<LibraryService> service) {
  // Asked before the start-up and the lock: the processor host must never be
  // waited on under the document lock.
  std::map<std::string, json::Value> detected =
      service->host ? service->host->detected_facts_by_track() : std::map<std::string, json::Value>{};
  auto store = co_await library_service_ready(service);
  std::vector<LibraryTrack> views;
  {
    auto guard = co_await store->lock.lock();
    auto doc = co_await ensure_library_loaded(*store);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // The views are the copies taken under the lock: building them straight
    // from the records spares a deep copy of every record of the library.
    const std::vector<TrackRecord>& tracks = (*doc)->tracks;
    const std::vector<std::size_t> order = newest_first(tracks);
    views.reserve(order.size());
    // The detected facts are left for after the locked block, since they need only the views and
    // the map taken earlier.
    for (const std::size_t i : order) views.push_back(library_track_from_record(tracks[i]));
  }
  // Taken out of the map as used: of two tracks with one id only the first
  // shown gets the facts.
  for (LibraryTrack& view : views) {
    // A track the host has no facts for keeps its view as it was built from the record.
    auto it = detected.find(view.id);
    if (it == detected.end()) continue;
    view.detected = std::move(it->second);
    detected.erase(it);
  }
  co_return views;
}

// Returns the trimmed name or the reason for refusing it. Length and content are checked after
// trimming, so a tab at either end is dropped without complaint while a tab in the middle is
// refused.
std::expected<std::string, LibraryError> check_track_name(std::string_view name) {
  const std::string_view trimmed = json::js_trim(name);
  if (trimmed.empty()) return std::unexpected(LibraryError::msg("track name is required"));
  if (json::js_string_length(trimmed) > kMaxTrackName)
    return std::unexpected(LibraryError::msg("track name must be " + std::to_string(kMaxTrackName) +
                                             " characters or fewer"));
  // C0, DEL and C1 (U+0080..U+009F, encoded C2 80..C2 9F): a name is one
  // line of display text.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Converted to unsigned first: where char is signed, bytes from 0x80 up would be negative and
    // pass for control characters below 0x20.
    const auto c = static_cast<unsigned char>(trimmed[i]);
    const bool c1 = c == 0xC2 && i + 1 < trimmed.size() &&
                    static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return std::unexpected(LibraryError::msg("track name must not contain control characters"));
  }
  return std::string(trimmed);
}

asio::awaitable<std::expected<LibraryTrack, LibraryError>> rename_track(
    std::shared_ptr<LibraryService> service, std::string id, std::string name) {
  // Changes are named before the co_await: g++ 12 can destroy a lambda
  // temporary made inside a co_await expression twice.
  TrackChange change = [name = std::move(name)](TrackRecord& t, const std::vector<FolderRecord>&,
                                                double now) -> std::expected<bool, LibraryError> {
    // Checked inside the change, thus after the track has been found: an unknown id is reported
    // before a bad name.
    auto checked = check_track_name(name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    t.name = std::move(*checked);
    t.updated_at = now;
    // Counts as a change even when the new name equals the old one, so updated_at moves and the
    // document is saved.
    return true;
  };
  co_return co_await edit_track(std::move(service), std::move(id), std::move(change));
}

asio::awaitable<std::expected<LibraryTrack, LibraryError>> rate_track(
    std::shared_ptr<LibraryService> service, std::string id, double rating) {
  // Takes the rating as given; the limit to -1, 0 and 1 is enforced by the "library:rate" handler,
  // so another caller has to check it first.
  TrackChange change = [rating](TrackRecord& t, const std::vector<FolderRecord>&,
                                double now) -> std::expected<bool, LibraryError> {
    t.rating = rating == 0 ? 0.0 : rating;  // -0 is stored as 0
    t.updated_at = now;
    return true;
  };
  co_return co_await edit_track(std::move(service), std::move(id), std::move(change));
}

asio::awaitable<std::expected<LibraryTrack, LibraryError>> move_track_to_folder(
    std::shared_ptr<LibraryService> service, std::string id, std::optional<std::string> folder_id) {
  TrackChange change = [folder_id = std::move(folder_id)](
                           TrackRecord& t, const std::vector<FolderRecord>& folders, double now) {
    // Whether a save follows is decided by file_track_into_folder through its result. The folder
    // list comes from the same locked document as the track, so the folder cannot disappear
    // between the check and the save.
    return file_track_into_folder(folders, t, folder_id, now);
  };
  co_return co_await edit_track(std::move(service), std::move(id), std::move(change));
}

asio::awaitable<std::expected<std::vector<LibraryFolder>, LibraryError>> list_library_folders(
    std::shared_ptr<LibraryService> service) {
  // Spelled out as a std::function because read_document deduces T from it; a bare lambda would
  // not match that parameter.
  std::function<std::vector<FolderRecord>(const TrackLibraryDocument&)> read =
      [](const TrackLibraryDocument& d) { return sorted_folders(d.folders); };
  auto folders = co_await read_document(std::move(service), std::move(read));
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  std::vector<LibraryFolder> out;
  out.reserve(folders->size());
  // Converted after read_document has returned, so the lock is not held while the answer is built.
  for (const FolderRecord& f : *folders) out.push_back(library_folder_from_record(f));
  co_return out;
}

asio::awaitable<std::expected<LibraryFolder, LibraryError>> create_library_folder(
    std::shared_ptr<LibraryService> service, std::string name) {
  FolderRecord made;
  // Captures locals by reference. This works because edit_document is awaited right here, so made
  // and name are still alive when the change runs.
  DocumentChange change = [&](TrackLibraryDocument& work,
                              TrackLibraryStore& store) -> std::expected<bool, LibraryError> {
    // One clock reading is both the id's time and the folder's createdAt.
    const double now = store.clock();
    std::string id = new_library_id(now, store.random(16));
    auto created = create_folder(work.folders, name, std::move(id), now);
    if (!created) return std::unexpected(std::move(created.error()));
    // Filled in before the save, but handed to the caller only when edit_document reports success.
    made = std::move(*created);
    return true;
  };
  auto done = co_await edit_document(std::move(service), std::move(change));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return library_folder_from_record(made);
}

asio::awaitable<std::expected<LibraryFolder, LibraryError>> rename_library_folder(
    std::shared_ptr<LibraryService> service, std::string id, std::string name) {
  FolderRecord renamed;
  DocumentChange change = [&](TrackLibraryDocument& work,
                              TrackLibraryStore&) -> std::expected<bool, LibraryError> {
    auto r = rename_folder(work.folders, id, name);
    if (!r) return std::unexpected(std::move(r.error()));
    // Set even when the name stays the same, so the caller gets the folder back although the false
    // in r->second skips the save.
    renamed = std::move(r->first);
    return r->second;
  };
  auto done = co_await edit_document(std::move(service), std::move(change));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return library_folder_from_record(renamed);
}

asio::awaitable<std::expected<LibraryOrganizerSnapshot, LibraryError>> remove_library_folder(
    std::shared_ptr<LibraryService> service, std::string id) {
  // Both lists are filled inside the change, so they show the document exactly as it is being
  // saved. Reading them back afterwards would need the lock again and could show another caller's
  // later edit.
  std::vector<TrackRecord> tracks;
  std::vector<FolderRecord> folders;
  DocumentChange change = [&](TrackLibraryDocument& work,
                              TrackLibraryStore& store) -> std::expected<bool, LibraryError> {
    const double now = store.clock();
    auto r = remove_folder(work.folders, work.tracks, id, now);
    if (!r) return std::unexpected(std::move(r.error()));
    // Copied rather than moved: work still has to be saved and then becomes the loaded document.
    for (const std::size_t i : newest_first(work.tracks)) tracks.push_back(work.tracks[i]);
    folders = sorted_folders(work.folders);
    return true;
  };
  auto done = co_await edit_document(std::move(service), std::move(change));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Built outside the lock from the copies. The host is not asked for detected facts here, as it
  // is in list_library_tracks.
  LibraryOrganizerSnapshot snapshot;
  snapshot.tracks.reserve(tracks.size());
  for (const TrackRecord& t : tracks) snapshot.tracks.push_back(library_track_from_record(t));
  for (const FolderRecord& f : folders) snapshot.folders.push_back(library_folder_from_record(f));
  co_return snapshot;
}

asio::awaitable<std::expected<std::vector<LibraryPrompt>, LibraryError>> list_library_prompts(
    std::shared_ptr<LibraryService> service) {
  // The explicit std::function type fixes the T of read_document, as in list_library_folders.
  std::function<std::vector<PromptRecord>(const TrackLibraryDocument&)> read =
      [](const TrackLibraryDocument& d) { return sorted_prompts(d.prompts); };
  auto prompts = co_await read_document(std::move(service), std::move(read));
  if (!prompts) co_return std::unexpected(std::move(prompts.error()));
  std::vector<LibraryPrompt> out;
  out.reserve(prompts->size());
  for (const PromptRecord& p : *prompts) out.push_back(library_prompt_from_record(p));
  co_return out;
}

asio::awaitable<std::expected<LibraryPrompt, LibraryError>> star_library_prompt(
    std::shared_ptr<LibraryService> service, std::string id, bool starred) {
  PromptRecord result;
  DocumentChange change = [&](TrackLibraryDocument& work,
                              TrackLibraryStore&) -> std::expected<bool, LibraryError> {
    auto at = star_prompt(work.prompts, id, starred);
    if (!at) return std::unexpected(std::move(at.error()));
    // star_prompt answers with an index into work.prompts. The prompt is copied out now, because
    // work is gone by the time the answer is built.
    result = work.prompts[*at];
    return true;  // saved even when the flag already had this value
  };
  auto done = co_await edit_document(std::move(service), std::move(change));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return library_prompt_from_record(result);
}

asio::awaitable<std::expected<void, LibraryError>> remove_library_prompt(
    std::shared_ptr<LibraryService> service, std::string id) {
  DocumentChange change = [&](TrackLibraryDocument& work,
                              TrackLibraryStore&) -> std::expected<bool, LibraryError> {
    // The result goes straight through to edit_document: an error refuses the call, true saves and
    // false leaves the file alone.
    return remove_prompt(work.prompts, id);
  };
  co_return co_await edit_document(std::move(service), std::move(change));
}

asio::awaitable<std::expected<std::size_t, LibraryError>> clear_library_prompts(
    std::shared_ptr<LibraryService> service) {
  std::size_t removed = 0;
  DocumentChange change = [&](TrackLibraryDocument& work,
                              TrackLibraryStore&) -> std::expected<bool, LibraryError> {
    removed = clear_unstarred_prompts(work.prompts);
    // With nothing to clear, the document is not rewritten and the call still succeeds with 0.
    return removed > 0;
  };
  auto done = co_await edit_document(std::move(service), std::move(change));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The count is reported only after the save. If that fails, the caller gets the error and the
  // loaded document still has its prompts.
  co_return removed;
}

namespace {

// For verbs with nothing to return: success is answered with JSON null.
VerbResult error_or_null(const std::expected<void, LibraryError>& r) {
  if (!r) return server::verb_err(r.error().text());
  return server::verb_ok(nullptr);
}

// ECMAScript truth of a JSON value.
bool js_truthy(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) {
    const double d = v.to_double();
    // d == d is false only for NaN, which counts as false just like 0 and -0.
    return d == d && d != 0;
  }
  if (v.is_string()) return !v.as_string().empty();
  // Arrays and objects are true even when empty. Strings were settled above by length alone, so
  // "0" and "false" count as true.
  return true;
}

// The id is converted to text instead of being refused for its type, so an argument of the wrong
// kind shows up later as an id that matches no track, folder or prompt.
std::string id_at(const json::Array& args, std::size_t i) {
  return json::js_string_of_value(server::arg_at(args, i));
}

}  // namespace

std::vector<std::pair<std::string, server::VerbHandlerPtr>> library_verb_handlers(
    std::shared_ptr<LibraryService> service) {
  std::vector<std::pair<std::string, server::VerbHandlerPtr>> verbs;
  // Wraps a handler and files it under its verb name. The handlers are coroutine lambdas whose
  // captures live in the closure and not in the coroutine frame, so the stored handler has to
  // outlive each call it has started.
  const auto add = [&](std::string name, auto handler) {
    verbs.emplace_back(std::move(name), server::make_verb_handler(std::move(handler)));
  };
  // Each handler captures its own copy of this pointer, which keeps the service alive for as long
  // as the handler exists.
  auto svc = service;

  add("library:list", [svc](server::CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto tracks = co_await list_library_tracks(svc);
    if (!tracks) co_return server::verb_err(tracks.error().text());
    json::Array out;
    out.reserve(tracks->size());
    for (LibraryTrack& t : *tracks) out.push_back(serialize_library_track(std::move(t)));
    co_return server::verb_ok(json::Value(std::move(out)));
  });
  add("library:detail", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    // Analysis is included when the second argument is left out. An argument that is present
    // decides by its truth value, so an explicit null or 0 turns it off.
    const bool with_analysis = args.size() < 2 || js_truthy(args[1]);
    auto detail = co_await track_detail(svc, std::move(id), with_analysis);
    if (!detail) co_return server::verb_err(detail.error().text());
    co_return server::verb_ok(serialize_track_detail(std::move(*detail)));
  });
  add("library:rename", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto name = server::arg_string_name(args, 1);
    // A bad name argument is answered here, before the library is started or locked. What the name
    // may contain is checked later by check_track_name.
    if (!name) co_return server::verb_err(name.error());
    auto renamed = co_await rename_track(svc, std::move(id), std::move(*name));
    co_return answer(std::move(renamed));
  });
  add("library:rate", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    const json::Value& r = server::arg_at(args, 1);
    // 0.5 stands for anything that is not a number and is bound to fail the next test, so both
    // kinds of bad input get the same message. NaN fails it as well, because it differs from all
    // three values.
    const double rating = r.is_number() ? r.to_double() : 0.5;
    if (rating != 1.0 && rating != -1.0 && rating != 0.0)
      co_return server::verb_err("rating is invalid");
    auto rated = co_await rate_track(svc, std::move(id), rating);
    co_return answer(std::move(rated));
  });
  add("library:folders", [svc](server::CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto folders = co_await list_library_folders(svc);
    if (!folders) co_return server::verb_err(folders.error().text());
    co_return server::verb_ok(folder_list_json(*folders));
  });
  add("library:folder-create", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    auto name = server::arg_string_name(args, 0);
    if (!name) co_return server::verb_err(name.error());
    auto made = co_await create_library_folder(svc, std::move(*name));
    if (!made) co_return server::verb_err(made.error().text());
    co_return server::verb_ok(serialize_library_folder(*made));
  });
  add("library:folder-rename", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    // The name is checked before the id is read, so a call with both arguments wrong reports the
    // name.
    auto name = server::arg_string_name(args, 1);
    if (!name) co_return server::verb_err(name.error());
    std::string id = id_at(args, 0);
    auto renamed = co_await rename_library_folder(svc, std::move(id), std::move(*name));
    if (!renamed) co_return server::verb_err(renamed.error().text());
    co_return server::verb_ok(serialize_library_folder(*renamed));
  });
  add("library:folder-remove", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto snapshot = co_await remove_library_folder(svc, std::move(id));
    if (!snapshot) co_return server::verb_err(snapshot.error().text());
    co_return server::verb_ok(serialize_organizer_snapshot(*snapshot));
  });
  add("library:move-to-folder", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    // folder holds either an argument error or an optional id. An empty optional is passed on as
    // it is, and file_track_into_folder decides what it means for the track.
    auto folder = server::arg_optional_string(args, 1, "folderId");
    if (!folder) co_return server::verb_err(folder.error());
    auto moved = co_await move_track_to_folder(svc, std::move(id), std::move(*folder));
    co_return answer(std::move(moved));
  });
  add("library:remove", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto removed = co_await remove_track(svc, std::move(id));
    // An id without a record also answers null, because remove_track treats it as already removed.
    co_return error_or_null(removed);
  });
  add("library:prompts", [svc](server::CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto prompts = co_await list_library_prompts(svc);
    if (!prompts) co_return server::verb_err(prompts.error().text());
    json::Array out;
    out.reserve(prompts->size());
    for (const LibraryPrompt& p : *prompts) out.push_back(serialize_library_prompt(p));
    co_return server::verb_ok(json::Value(std::move(out)));
  });
  add("library:prompt-star", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    const json::Value& starred = server::arg_at(args, 1);
    // Unlike the flag of "library:detail", this one must be a real boolean: 1 or "true" is refused
    // and not converted, since the value is stored.
    if (!starred.is_bool()) co_return server::verb_err("starred is invalid");
    auto prompt = co_await star_library_prompt(svc, std::move(id), starred.as_bool());
    if (!prompt) co_return server::verb_err(prompt.error().text());
    co_return server::verb_ok(serialize_library_prompt(*prompt));
  });
  add("library:prompt-remove", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto removed = co_await remove_library_prompt(svc, std::move(id));
    co_return error_or_null(removed);
  });
  add("library:prompts-clear", [svc](server::CallContext, json::Array) -> asio::awaitable<VerbResult> {
    auto removed = co_await clear_library_prompts(svc);
    if (!removed) co_return server::verb_err(removed.error().text());
    // Answers with the number of prompts removed, not with the list that is left.
    co_return server::verb_ok(json::Value::from_u64(*removed));
  });
  add("library:analysis", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto analysis = co_await track_analysis(svc, std::move(id));
    if (!analysis) co_return server::verb_err(std::move(analysis.error()));
    co_return server::verb_ok(media::serialize_audio_analysis(*analysis));
  });
  add("library:media-observed", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    json::Value observation = server::arg_at(args, 1);
    // The observation is passed on unchecked; judging its shape is left to observe_track_media,
    // whose error becomes the answer.
    auto observed = co_await observe_track_media(svc, std::move(id), std::move(observation));
    if (!observed) co_return server::verb_err(std::move(observed.error()));
    co_return server::verb_ok(nullptr);
  });
  add("library:reveal", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto path = co_await track_audio_path(svc, std::move(id));
    // The path is looked up although it is not sent back, so that a failed lookup is reported as
    // such and not hidden behind kNativeRequired.
    if (!path) co_return server::verb_err(path.error().text());
    co_return server::verb_err(std::string(kNativeRequired));
  });
  add("library:dragOut", [svc](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
    std::string id = id_at(args, 0);
    auto tracks = co_await list_library_tracks(svc);
    if (!tracks) co_return server::verb_err(tracks.error().text());
    const bool known = std::any_of(tracks->begin(), tracks->end(),
                                   [&](const LibraryTrack& t) { return t.id == id; });
    // An id that is not in the library is answered with null and no error, so the list is searched
    // before track_audio_path gets to report the id. "library:reveal" has no such step and passes
    // the lookup error on.
    if (!known) co_return server::verb_ok(nullptr);
    auto path = co_await track_audio_path(svc, std::move(id));
    if (!path) co_return server::verb_err(path.error().text());
    co_return server::verb_err(std::string(kNativeRequired));
  });
  return verbs;
}

}  // namespace vorel::library
