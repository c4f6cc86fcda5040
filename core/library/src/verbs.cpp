#include "vorel/library/verbs.hpp"

#include <algorithm>
#include <functional>

#include "vorel/json/ecma.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/folders.hpp"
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
  TrackRecord edited;
  {
    auto guard = co_await store->lock.lock();
    auto doc = co_await ensure_library_loaded(*store);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    TrackLibraryDocument& loaded = **doc;
    const double now = store->clock();
    auto it = std::find_if(loaded.tracks.begin(), loaded.tracks.end(),
                           [&](const TrackRecord& t) { return t.id == id; });
    if (it == loaded.tracks.end()) co_return std::unexpected(unknown_track_error(id));
    const std::size_t at = static_cast<std::size_t>(it - loaded.tracks.begin());
    edited = *it;
    auto changed = change(edited, loaded.folders, now);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    if (*changed) {
      auto saved = co_await save_library_document(*store, loaded, &edited, at);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      loaded.tracks[at] = edited;
    }
  }
  co_return library_track_from_record(edited);
}

VerbResult answer(std::expected<LibraryTrack, LibraryError> r) {
  if (!r) return server::verb_err(r.error().text());
  return server::verb_ok(serialize_library_track(std::move(*r)));
}

}  // namespace

asio::awaitable<std::expected<std::vector<LibraryTrack>, LibraryError>> list_library_tracks(
    std::shared_ptr<LibraryService> service) {
  auto store = co_await library_service_ready(service);
  std::vector<LibraryTrack> views;
  {
    auto guard = co_await store->lock.lock();
    auto doc = co_await ensure_library_loaded(*store);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // The views are the copies taken under the lock: building them straight
    // from the records spares a deep copy of every record of the library.
    const std::vector<TrackRecord>& tracks = (*doc)->tracks;
    std::vector<std::size_t> order(tracks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return tracks[a].created_at > tracks[b].created_at;
    });
    views.reserve(order.size());
    for (const std::size_t i : order) views.push_back(library_track_from_record(tracks[i]));
  }
  co_return views;
}

asio::awaitable<std::expected<LibraryTrack, LibraryError>> rename_track(
    std::shared_ptr<LibraryService> service, std::string id, std::string name) {
  // Changes are named before the co_await: g++ 12 can destroy a lambda
  // temporary made inside a co_await expression twice.
  TrackChange change = [name = std::move(name)](TrackRecord& t, const std::vector<FolderRecord>&,
                                                double now) -> std::expected<bool, LibraryError> {
    const std::string_view trimmed = json::js_trim(name);
    if (trimmed.empty()) return false;
    t.name = std::string(trimmed);
    t.updated_at = now;
    return true;
  };
  co_return co_await edit_track(std::move(service), std::move(id), std::move(change));
}

asio::awaitable<std::expected<LibraryTrack, LibraryError>> rate_track(
    std::shared_ptr<LibraryService> service, std::string id, double rating) {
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
    return file_track_into_folder(folders, t, folder_id, now);
  };
  co_return co_await edit_track(std::move(service), std::move(id), std::move(change));
}

std::vector<std::pair<std::string, server::VerbHandlerPtr>> library_verb_handlers(
    std::shared_ptr<LibraryService> service) {
  std::vector<std::pair<std::string, server::VerbHandlerPtr>> verbs;
  verbs.emplace_back("library:list", server::make_verb_handler(
                                         [service](server::CallContext,
                                                   json::Array) -> asio::awaitable<VerbResult> {
                                           auto tracks = co_await list_library_tracks(service);
                                           if (!tracks)
                                             co_return server::verb_err(tracks.error().text());
                                           json::Array out;
                                           out.reserve(tracks->size());
                                           for (const LibraryTrack& t : *tracks)
                                             out.push_back(serialize_library_track(t));
                                           co_return server::verb_ok(json::Value(std::move(out)));
                                         }));
  verbs.emplace_back(
      "library:rename",
      server::make_verb_handler(
          [service](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
            std::string id = json::js_string_of_value(server::arg_at(args, 0));
            auto name = server::arg_string_name(args, 1);
            if (!name) co_return server::verb_err(name.error());
            auto renamed = co_await rename_track(service, std::move(id), std::move(*name));
            co_return answer(std::move(renamed));
          }));
  verbs.emplace_back(
      "library:rate",
      server::make_verb_handler(
          [service](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
            std::string id = json::js_string_of_value(server::arg_at(args, 0));
            const json::Value& r = server::arg_at(args, 1);
            const double rating = r.is_number() ? r.to_double() : 0.5;
            if (rating != 1.0 && rating != -1.0 && rating != 0.0)
              co_return server::verb_err("rating is invalid");
            auto rated = co_await rate_track(service, std::move(id), rating);
            co_return answer(std::move(rated));
          }));
  verbs.emplace_back(
      "library:move-to-folder",
      server::make_verb_handler(
          [service](server::CallContext, json::Array args) -> asio::awaitable<VerbResult> {
            std::string id = json::js_string_of_value(server::arg_at(args, 0));
            auto folder = server::arg_optional_string(args, 1, "folderId");
            if (!folder) co_return server::verb_err(folder.error());
            auto moved = co_await move_track_to_folder(service, std::move(id), std::move(*folder));
            co_return answer(std::move(moved));
          }));
  return verbs;
}

}  // namespace vorel::library
