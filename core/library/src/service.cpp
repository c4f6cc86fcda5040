/*
 * Builds the library service, runs its start-up recovery once and answers questions about single
 * tracks and their files. get_track and resolve_track_media_facts first await
 * library_service_ready, where the first caller runs the recovery and later ones wait for it. The
 * functions that take a LibraryService& do not wait for start-up, so that is up to their caller.
 * Those that use the document hold store.lock throughout, and a record is dropped from a copy that
 * replaces the loaded document only after it has been saved.
 */
#include "vorel/library/service.hpp"

#include "vorel/library/analysis_supervisor.hpp"

#include <cstdlib>

#include "file_ops.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/recovery.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;

fs::path tracks_root_from_env(const fs::path& data_dir) {
  const char* env = std::getenv("VOREL_TRACKS_DIR");
  // A variable that is set but empty counts as unset, so both cases fall back to the tracks folder
  // under data_dir.
  if (env != nullptr && *env != '\0') return fs::path(env);
  return data_dir / "tracks";
}

std::shared_ptr<LibraryService> new_library_service(runtime::Runtime& rt, fs::path tracks_root,
                                                    std::shared_ptr<LibraryHostBridge> host) {
  // The document path and the supervisor both read tracks_root, so they have to be made before it
  // is moved into the service below.
  auto documents = json_file_document_store(rt, tracks_root / "library.json");
  auto store = new_library_store(rt, std::move(documents), system_now_ms, library_random_bytes);
  auto supervisor = new_analysis_supervisor(rt, tracks_root);
  auto service =
      new_library_service_with(std::move(tracks_root), std::move(store), std::move(host));
  // Only this factory sets the supervisor. A service made directly by new_library_service_with has
  // a null analysis pointer, which is why remove_track tests it before use.
  service->analysis = std::move(supervisor);
  return service;
}

std::shared_ptr<LibraryService> new_library_service_with(fs::path tracks_root,
                                                         std::shared_ptr<TrackLibraryStore> store,
                                                         std::shared_ptr<LibraryHostBridge> host) {
  auto service = std::make_shared<LibraryService>();
  service->tracks_root = std::move(tracks_root);
  service->store = std::move(store);
  service->host = std::move(host);
  return service;
}

asio::awaitable<std::shared_ptr<TrackLibraryStore>> library_service_ready(
    std::shared_ptr<LibraryService> service) {
  // The acquire load pairs with the release store below: a caller that sees true also sees what
  // the recovery wrote, and skips the startup lock.
  if (!service->started.load(std::memory_order_acquire)) {
    // Waiters queue in arrival order; whoever holds the permit runs the step
    // unless it has finished meanwhile. A runner that is dropped mid-step
    // hands the permit on and the next one starts again from the beginning.
    auto permit = co_await service->startup.lock();
    if (!service->started.load(std::memory_order_acquire)) {
      co_await recover_library_on_start(service);
      service->started.store(true, std::memory_order_release);
    }
  }
  co_return service->store;
}

asio::awaitable<std::expected<TrackRecord, LibraryError>> get_track(
    std::shared_ptr<LibraryService> service, std::string id) {
  auto store = co_await library_service_ready(service);
  auto found = co_await get_track_record(*store, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A missing track is an error here, while get_track_record reports it as an empty optional.
  if (!*found) co_return std::unexpected(unknown_track_error(id));
  co_return std::move(**found);
}

asio::awaitable<std::expected<TrackRecord, LibraryError>> track_with_audio_path(
    std::shared_ptr<LibraryService> service, TrackRecord record) {
  // The disk lookup runs through spawn_blocking to keep file access off the coroutine's own
  // thread. The resolved path goes only into this copy of the record; nothing is written back to
  // the library document.
  auto resolved = co_await runtime::spawn_blocking(*service->store->rt, [&] {
    return resolve_track_audio_file(service->tracks_root, record.id, record.file_path);
  });
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  record.file_path = path_to_text(resolved->audio_file);
  co_return std::move(record);
}

namespace {
std::optional<double> finite_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  const double d = m->to_double();
  // NaN and infinity are treated like a missing member, so callers get either a usable number or
  // nothing.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}
}  // namespace

asio::awaitable<std::expected<std::optional<TrackMediaFacts>, LibraryError>>
resolve_track_media_facts(std::shared_ptr<LibraryService> service, std::string id) {
  using Answer = std::optional<TrackMediaFacts>;
  auto store = co_await library_service_ready(service);
  auto found = co_await get_track_record(*store, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return Answer();
  auto checked = co_await track_with_audio_path(service, std::move(**found));
  // Audio that cannot be resolved gives the same empty answer as an unknown id. An error from this
  // function therefore means that the record lookup itself failed.
  if (!checked) co_return Answer();
  TrackMediaFacts out;
  out.id = checked->id;
  out.path = fs::path(checked->file_path);
  out.format = checked->format;
  if (checked->audio && checked->audio->is_object()) {
    auto rate = finite_member(*checked->audio, "sampleRateHz");
    auto duration = finite_member(*checked->audio, "durationSec");
    // The facts are set as a pair or not at all: with a sample rate of 48000 but no duration, the
    // answer still has path and format but no facts.
    if (rate && duration) out.facts = TrackMediaFacts::Facts{*rate, *duration};
  }
  co_return Answer(std::move(out));
}

asio::awaitable<std::expected<void, LibraryError>> remove_track_record(LibraryService& service,
                                                                       std::string id) {
  TrackLibraryStore& store = *service.store;
  auto guard = co_await store.lock.lock();
  auto doc = co_await ensure_library_loaded(store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  auto& tracks = (*doc)->tracks;
  auto it =
      std::find_if(tracks.begin(), tracks.end(), [&](const TrackRecord& t) { return t.id == id; });
  // A record that is already gone is a success and causes no save, so this step can be repeated.
  if (it == tracks.end()) co_return std::expected<void, LibraryError>();
  TrackLibraryDocument work = **doc;
  // The iterator belongs to the loaded document and cannot be used on the copy, so its offset is
  // applied instead: a match on the third track gives begin() + 2.
  work.tracks.erase(work.tracks.begin() + (it - tracks.begin()));
  auto saved = co_await save_library_document(store, work);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Reached only after the save succeeded. A failed save leaves the loaded document with the track
  // still in it.
  store.loaded = std::move(work);
  co_return std::expected<void, LibraryError>();
}

asio::awaitable<std::expected<bool, LibraryError>> track_record_exists(LibraryService& service,
                                                                       std::string id) {
  TrackLibraryStore& store = *service.store;
  auto guard = co_await store.lock.lock();
  auto doc = co_await ensure_library_loaded(store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return find_track(**doc, id) != nullptr;
}

asio::awaitable<std::expected<bool, LibraryError>> track_record_removed_on_file(
    LibraryService& service, std::string id) {
  TrackLibraryStore& store = *service.store;
  auto guard = co_await store.lock.lock();
  auto doc = co_await ensure_library_loaded(store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // Absence in memory is not enough. A library that started empty because there was no file, or
  // because the file was not a library document, has not set matches_file, so the answer stays
  // false until a save succeeds.
  co_return store.matches_file && find_track(**doc, id) == nullptr;
}

asio::awaitable<bool> remove_track_media(LibraryService& service, fs::path folder) {
  // The trash is tried first, and permanent removal is only the fallback for when that fails.
  auto trashed = co_await service.host->move_to_trash(folder);
  if (trashed) co_return true;
  auto removed = co_await runtime::spawn_blocking(
      *service.store->rt, [&]() -> std::expected<void, storage::IoError> {
        std::error_code ec;
        fs::remove_all(folder, ec);
        // A folder that has vanished in the meantime is what the caller wanted, so it counts as
        // removed.
        if (ec && ec != std::errc::no_such_file_or_directory)
          return std::unexpected(storage::io_error_from_errno(ec.value()));
        return {};
      });
  if (removed) co_return true;
  storage::log_warn(
      "vorel_library::deletion", "track media cleanup deferred",
      {{"trashCode", errno_name(trashed.error())}, {"removeCode", errno_name(removed.error())}});
  // False tells the caller that the folder may still be there, wholly or in part; both attempts
  // failed and their codes are in the log.
  co_return false;
}

}  // namespace vorel::library
