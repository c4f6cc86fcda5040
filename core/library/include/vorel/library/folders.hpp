#pragma once

// Folder rules over the lists of a working copy of the library document:
// name checks, the one folder order, create, rename, remove, filing, and the
// tolerant reader of the stored `folders` array. The callers hold the
// document lock, pass the time in, and save; nothing here locks or saves.
// Every check runs before the first change, so a failure changes nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/library/error.hpp"
#include "vorel/library/records.hpp"

namespace vorel::library {

inline constexpr double kMaxSortOrder = 9007199254740991.0;

// Trimmed name of 1 to 80 UTF-16 units: "folder name is required",
// "folder name must be 80 characters or fewer".
std::expected<std::string, LibraryError> check_folder_name(std::string_view name);
// check_folder_name, and not "all tracks" or "no folder" in any case.
std::expected<std::string, LibraryError> check_new_folder_name(std::string_view name);
// No other folder (ids equal to `skip_id` aside) has the same lower-cased name.
std::expected<void, LibraryError> ensure_unique_folder_name(
    const std::vector<FolderRecord>& folders, std::string_view trimmed,
    std::optional<std::string_view> skip_id);

// < 0, 0 or > 0: sortOrder, then lower-cased name bytes, then createdAt.
int folder_order(const FolderRecord& a, const FolderRecord& b);
std::vector<FolderRecord> sorted_folders(const std::vector<FolderRecord>& folders);
// sortOrder 0..n-1 in folder order; the list itself keeps its order.
void renumber_folders(std::vector<FolderRecord>& folders);

std::expected<FolderRecord, LibraryError> create_folder(std::vector<FolderRecord>& folders,
                                                        std::string_view name, std::string id,
                                                        double now);
// The folder after the change and whether it changed.
std::expected<std::pair<FolderRecord, bool>, LibraryError> rename_folder(
    std::vector<FolderRecord>& folders, std::string_view id, std::string_view name);
std::expected<FolderRecord, LibraryError> remove_folder(std::vector<FolderRecord>& folders,
                                                        std::vector<TrackRecord>& tracks,
                                                        std::string_view id, double now);
// Whether the track's folder changed; "unknown folder <id>" for a target
// that names no folder (an empty target means no folder).
std::expected<bool, LibraryError> file_track_into_folder(const std::vector<FolderRecord>& folders,
                                                         TrackRecord& track,
                                                         const std::optional<std::string>& target,
                                                         double now);

// Drops entries that break the rules, repairs parent links, renumbers and
// sorts. Never fails.
std::vector<FolderRecord> read_folder_records(const json::Value* stored);

}  // namespace vorel::library
