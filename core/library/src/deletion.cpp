/*
 * Deletes a track in an order that keeps its record and its media folder in step.
 * TrackDeletionPort binds one service and one track id to the single steps, while
 * delete_track_safely decides their order and sees only the port. The folder is first renamed to a
 * staged name, then the record is removed, then the staged folder is marked and discarded. Until
 * the record is gone a failure can be undone by renaming back; after that the deletion goes
 * forward only.
 */
#include "vorel/library/deletion.hpp"

#include <fcntl.h>
#include <stdio.h>

#include "file_ops.hpp"
#include "step_hook.hpp"
#include "vorel/library/service.hpp"
#include "vorel/runtime/blocking.hpp"

namespace vorel::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;

TrackDeletionPort::TrackDeletionPort(std::shared_ptr<LibraryService> service, std::string track_id)
    : service_(std::move(service)), track_id_(std::move(track_id)) {}

asio::awaitable<std::expected<void, LibraryError>> TrackDeletionPort::remove_track_record() {
  co_return co_await library::remove_track_record(*service_, track_id_);
}

asio::awaitable<std::expected<bool, LibraryError>> TrackDeletionPort::track_record_exists(
    std::string id) {
  co_return co_await library::track_record_exists(*service_, std::move(id));
}

asio::awaitable<std::expected<bool, LibraryError>> TrackDeletionPort::track_record_removed_on_file(
    std::string id) {
  co_return co_await library::track_record_removed_on_file(*service_, std::move(id));
}

asio::awaitable<bool> TrackDeletionPort::remove_track_media(fs::path folder) {
  co_return co_await library::remove_track_media(*service_, std::move(folder));
}

asio::awaitable<std::expected<void, storage::IoError>> TrackDeletionPort::rename_track_folder(
    fs::path from, fs::path to) {
  co_return co_await runtime::spawn_blocking(
      *service_->store->rt, [&]() -> std::expected<void, storage::IoError> {
        // Never onto an existing entry: an empty folder of the same name
        // would otherwise be replaced without a word.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
          return std::unexpected(storage::io_error_from_errno(errno));
        // The new name must be on the device before anything relies on it.
        return detail::sync_folder(to.has_parent_path() ? to.parent_path() : fs::path("."));
      });
}

asio::awaitable<std::expected<void, storage::IoError>> TrackDeletionPort::write_removal_marker(
    fs::path folder) {
  // The marker is an empty file, so its presence carries the whole message. An existing marker
  // makes the open fail with EEXIST, which is returned as an error.
  co_return co_await runtime::spawn_blocking(
      *service_->store->rt, [&]() -> std::expected<void, storage::IoError> {
        const fs::path marker = folder / ".metadata-removed";
        // O_EXCL: a file made here and now, never an entry that was there.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(storage::io_error_from_errno(errno));
        const int rc = ::fsync(fd);
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (rc != 0) return std::unexpected(storage::io_error_from_errno(err));
        // Syncing the file does not cover its name in the directory, so the folder is synced as
        // well.
        return detail::sync_folder(folder);
      });
}

asio::awaitable<std::expected<void, LibraryError>> delete_track_safely(
    TrackDeletionPort& port, std::optional<fs::path> track_folder,
    std::optional<fs::path> staged_folder) {
  // A track without a folder has nothing to stage, so removing the record is the whole job.
  if (!track_folder) co_return co_await port.remove_track_record();
  // Refused before any step has run, so record and folder are both unchanged.
  if (!staged_folder)
    co_return std::unexpected(LibraryError::msg("staged track directory is required"));

  auto staged = co_await port.rename_track_folder(*track_folder, *staged_folder);
  if (!staged) co_return std::unexpected(LibraryError::from_io(std::move(staged.error())));
  detail::step_point("deletion:staged");

  auto removed = co_await port.remove_track_record();
  if (!removed) {
    // The record is still there and needs its folder under the old name. If the way back fails
    // too, the caller gets that rename error instead of the reason the record could not be
    // removed.
    auto back = co_await port.rename_track_folder(*staged_folder, *track_folder);
    if (!back) co_return std::unexpected(LibraryError::from_io(std::move(back.error())));
    co_return std::unexpected(std::move(removed.error()));
  }
  // The deletion counts as done from here. The results of the marker and of the media removal are
  // dropped, so a failure in either still ends in success.
  detail::step_point("deletion:record-removed");

  (void)co_await port.write_removal_marker(*staged_folder);
  detail::step_point("deletion:marked");

  (void)co_await port.remove_track_media(*staged_folder);
  detail::step_point("deletion:discarded");
  co_return std::expected<void, LibraryError>();
}

}  // namespace vorel::library
