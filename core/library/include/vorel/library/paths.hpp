#pragma once

// Where a track's files live (the tracks folder / <id> / audio.wav) and the
// checks between a track record and those files: a lexical check of the
// stored path, a check on disk that refuses linked folders and files and
// anything resolving outside the tracks folder, and an opening of the audio
// that a link swapped in after the check cannot redirect.
//
// The blocking functions touch the disk and run on the blocking pool; none
// holds a lock or keeps state.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorel/library/error.hpp"

namespace vorel::library {

// Absolute (joined to the current folder when it can be read) with "." and
// ".." resolved without touching the disk or following links.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& p);

bool io_error_is_not_found(const storage::IoError& e);

struct ResolvedTrackAudio {
  std::filesystem::path track_folder;  // canonical
  std::filesystem::path audio_file;    // canonical
};

// The canonical track folder; nothing for an invalid id, a missing tracks
// folder or track folder, a link, a non-folder or a folder resolving outside
// the tracks folder; "track storage is unavailable" for other I/O failures.
std::expected<std::optional<std::filesystem::path>, LibraryError> resolve_track_folder_on_disk(
    const std::filesystem::path& tracks_root, std::string_view id);

// Refusals, in this order: "track identity is invalid", "track storage path
// is outside the library" (lexical, before any disk access), "track storage
// is unavailable or outside the library" (also for an audio file that is
// not a regular file: a link, a folder, a pipe, a device).
std::expected<ResolvedTrackAudio, LibraryError> resolve_track_audio_file(
    const std::filesystem::path& tracks_root, std::string_view id,
    std::string_view stored_file_path);

// An open descriptor, owned by the holder.
class TrackFile {
 public:
  TrackFile() = default;
  explicit TrackFile(int fd) : fd_(fd) {}
  TrackFile(TrackFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TrackFile& operator=(TrackFile&& o) noexcept;
  TrackFile(const TrackFile&) = delete;
  TrackFile& operator=(const TrackFile&) = delete;
  ~TrackFile();
  int fd() const { return fd_; }
  // Hands the descriptor over; the holder is empty afterwards.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens <tracks folder>/<id>/audio.wav for reading one step at a time: the
// tracks folder (a link to it is fine), then the id folder and the file
// without following a link at either step; the file is judged on the opened
// descriptor (storage::open_regular_file_at), so a pipe or device swapped in
// is refused without waiting on it. Whoever reads a track's audio reads
// through this.
std::expected<TrackFile, LibraryError> open_track_audio(const std::filesystem::path& tracks_root,
                                                        std::string_view id);

// The checks of resolve_track_audio_file made on the opened file itself:
// its lexical refusals, then open_track_audio, whose step-by-step opening
// refuses what the check on disk refuses (a missing, linked or non-folder
// track folder, a missing, linked or non-regular file) with "track storage
// is unavailable or outside the library". Nothing is remembered between
// calls. Blocking.
std::expected<TrackFile, LibraryError> open_stored_track_audio(
    const std::filesystem::path& tracks_root, std::string_view id,
    std::string_view stored_file_path);

// <tracks folder>/.<id>.deleting; "track identity is invalid" for an
// invalid id.
std::expected<std::filesystem::path, LibraryError> deleting_folder_path(
    const std::filesystem::path& tracks_root, std::string_view id);
// The id of a ".<id>.deleting" name, or nothing.
std::optional<std::string> parse_deleting_folder_name(std::string_view name);

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& p);

}  // namespace vorel::library
