#pragma once

// The library's one-time start-up step: finish or undo deletions cut short,
// take in loose WAV files lying in the tracks folder, and adopt track
// folders whose audio was moved in but whose record was never saved. Only
// the log hears about its outcome. Coroutines; one file step at a time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "vorel/library/error.hpp"

namespace vorel::library {

struct LibraryService;
class TrackDeletionPort;

struct DeletionRecoveryCounts {
  std::uint32_t restored = 0;   // moved back: the document still lists the track
  std::uint32_t discarded = 0;  // thrown away: record gone, marker present
  std::uint32_t retained = 0;   // left on disk
};

boost::asio::awaitable<std::expected<DeletionRecoveryCounts, LibraryError>>
recover_interrupted_deletions(TrackDeletionPort& port, const LibraryService& service);

// Loose "*.wav" files (any case) directly in the tracks folder that are
// regular files the WAV reader accepts, each moved into a new track folder
// as audio.wav and recorded. The count taken in.
boost::asio::awaitable<std::expected<std::size_t, LibraryError>> import_orphan_tracks(
    std::shared_ptr<LibraryService> service);

// Folders named by a library id that no record has, holding a regular
// audio.wav the WAV reader accepts, recorded like orphans. The count.
boost::asio::awaitable<std::expected<std::size_t, LibraryError>> adopt_stranded_tracks(
    std::shared_ptr<LibraryService> service);

// The whole step, with its log lines; never fails.
boost::asio::awaitable<void> recover_library_on_start(std::shared_ptr<LibraryService> service);

}  // namespace vorel::library
