/*
 * Deletes one track, both its record and its media folder, with removals of the same id taking
 * turns. The record and the folder are looked up first, then analysis is suspended and the host
 * forgets the track's jobs, and only then does delete_track_safely run. RemovalMark brings
 * analysis back when that part is left, on success and on failure. An id without a record counts
 * as already removed and succeeds.
 */
#include "vorel/library/removal.hpp"

#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/deletion.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/store.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::library {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Ends the track's analysis block when the removal leaves, however it leaves.
class RemovalMark {
 public:
  RemovalMark(std::shared_ptr<AnalysisSupervisor> supervisor, std::string id)
      : supervisor_(std::move(supervisor)), id_(std::move(id)) {}
  RemovalMark(const RemovalMark&) = delete;
  RemovalMark& operator=(const RemovalMark&) = delete;
  ~RemovalMark() {
    if (supervisor_) resume_track_analysis(*supervisor_, id_);
  }

 private:
  std::shared_ptr<AnalysisSupervisor> supervisor_;
  std::string id_;
};

// The per-id lock of removals; a key no track lock can have, since track
// locks are keyed by the plain id.
std::string removal_key(std::string_view id) {
  // The length must be given: the text starts with a NUL, so the plain constructor would stop
  // there and leave no prefix. The 9 is one NUL, seven letters and one NUL.
  std::string key("\0removal\0", 9);
  key += id;
  return key;
}

}  // namespace

asio::awaitable<std::expected<void, LibraryError>> remove_track(
    std::shared_ptr<LibraryService> service, std::string id) {
  using Result = std::expected<void, LibraryError>;
  auto store = co_await library_service_ready(service);
  auto serial = track_lock_for(removal_key(id));
  // Taken before the lookup, so a second removal of the same id waits and then sees what the first
  // one left.
  auto in_turn = co_await serial->lock();

  auto found = co_await get_track_record(*store, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return Result();
  const std::string track_id = (*found)->id;

  auto folder = co_await runtime::spawn_blocking(
      *store->rt, [&] { return resolve_track_folder_on_disk(service->tracks_root, track_id); });
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  std::expected<void, LibraryError> deleted;
  {
    // Made before the suspension is awaited, so analysis is resumed even when the removal is
    // dropped during that wait.
    RemovalMark mark(service->analysis, track_id);
    if (service->analysis) co_await suspend_track_analysis(service->analysis, track_id);
    if (service->host) co_await service->host->forget_track_jobs(track_id);

    // Stays empty when there is no folder on disk. If its path cannot be formed, deleted takes the
    // error and the deletion is not started.
    std::optional<fs::path> staged;
    if (*folder) {
      auto path = deleting_folder_path(service->tracks_root, track_id);
      if (path) staged = std::move(*path);
      else deleted = std::unexpected(std::move(path.error()));
    }
    if (deleted) {
      TrackDeletionPort port(service, track_id);
      deleted = co_await delete_track_safely(port, *folder, staged);
    }
  }
  if (!deleted) {
    storage::log_warn("vorel_library::deletion", "track deletion failed safely",
                      {{"trackId", track_id}, {"code", io_error_code_name(deleted.error())}});
    co_return std::unexpected(
        caused_error("track could not be deleted safely", std::move(deleted.error())));
  }
  co_return Result();
}

}  // namespace vorel::library
