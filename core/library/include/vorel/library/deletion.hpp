#pragma once

// Deleting a track in an order a crash cannot corrupt: stage the folder as
// ".<id>.deleting", remove the record, leave ".metadata-removed" in the
// staged folder, discard it. Each step is durable before the next begins,
// so the next start (recovery.hpp) finds one of a few states and finishes
// or undoes it. Coroutines; file steps on the blocking pool; no lock is
// held across steps.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel/library/error.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::library {

struct LibraryService;

// How deletion and recovery reach the library. The file operations are the
// same for every port.
class TrackDeletionPort {
 public:
  TrackDeletionPort(std::shared_ptr<LibraryService> service, std::string track_id);

  boost::asio::awaitable<std::expected<void, LibraryError>> remove_track_record();
  boost::asio::awaitable<std::expected<bool, LibraryError>> track_record_exists(std::string id);
  // The record is gone from the library file itself (track_record_removed_on_file).
  boost::asio::awaitable<std::expected<bool, LibraryError>> track_record_removed_on_file(
      std::string id);
  boost::asio::awaitable<bool> remove_track_media(std::filesystem::path folder);
  // Renames, then syncs the folder that holds `to`.
  boost::asio::awaitable<std::expected<void, storage::IoError>> rename_track_folder(
      std::filesystem::path from, std::filesystem::path to);
  // Creates <folder>/.metadata-removed (create-new), syncs it and the folder.
  boost::asio::awaitable<std::expected<void, storage::IoError>> write_removal_marker(
      std::filesystem::path folder);

 private:
  std::shared_ptr<LibraryService> service_;
  std::string track_id_;
};

// `track_folder` only when it exists on disk, then `staged_folder` is
// deleting_folder_path of the id. "staged track directory is required" when
// a folder comes without its staged path.
boost::asio::awaitable<std::expected<void, LibraryError>> delete_track_safely(
    TrackDeletionPort& port, std::optional<std::filesystem::path> track_folder,
    std::optional<std::filesystem::path> staged_folder);

}  // namespace vorel::library
