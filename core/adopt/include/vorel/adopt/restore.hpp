#pragma once

// Restoring a sealed backup, the restore journal that lets an interrupted
// restore be finished at the next start, the set-aside folders a restore
// makes and their deletion, and deleting a backup.
//
// Blocking, on the caller's thread; no locks. Callers must make sure nothing
// else writes the classic folders meanwhile (the Core stopped, the classic
// edition excluded by its lock file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorel/adopt/host.hpp"
#include "vorel/adopt/records.hpp"

namespace vorel::adopt {

// Sets every replaced live file aside, puts the backup's files back, removes
// the marker; answers the set-aside folders (profile's first).
AdoptResult<std::vector<fs::path>> restore_adopt_backup(const fs::path& backup,
                                                        const fs::path& profile,
                                                        Clock::time_point now, AdoptHost& host);

// When the profile holds a restore journal, finishes that restore (a live
// file already equal to its record is left in place) and answers the backup
// it came from; none when there is no journal.
AdoptResult<std::optional<fs::path>> resume_restore(const fs::path& profile, AdoptHost& host);
bool restore_pending(const fs::path& profile);

// The marker's backup folder when it exists; else "There is no backup to use.".
std::expected<fs::path, std::string> find_usable_backup(const fs::path& profile);

struct BackupSizes {
  std::uint64_t copied = 0;
  std::uint64_t linked = 0;
};
AdoptResult<BackupSizes> backup_sizes(const fs::path& backup, const fs::path& profile);

// Set-aside folders beside the profile, the data folder, the backup's data
// and override folders and the override variables; newest first.
std::vector<fs::path> list_set_aside_folders(const fs::path& profile, AdoptHost& host);
// Total size of the regular files below a folder, links not entered.
std::uint64_t dir_size_recursive(const fs::path& folder);

// Removes what the folder's restore list names, the list, and the emptied
// folders; true when the folder is gone afterwards.
AdoptResult<bool> delete_set_aside_files(const fs::path& folder);
// Deletes a sealed backup's files and folders; answers a folder that kept
// files not part of the backup (moved to "<folder>.abandoned"), or none.
AdoptResult<std::optional<fs::path>> delete_sealed_backup(const fs::path& backup,
                                                          const fs::path& profile);

}  // namespace vorel::adopt
