#pragma once

// The adopt job: inventory, plan, copy or link every file into backup folders
// beside each classic folder, check, seal, mark. Also the backup check, the
// discard of an interrupted backup and the marking of a fresh profile.
//
// Runs on one thread (the adopt thread, the gate, or a backup command) and
// reaches the system only through the AdoptHost and the beneath-root file
// functions. Crash safety comes from the order of writes: the plan names
// every folder and file before any copy exists, the sealed manifest is
// durable before the plan goes, and the marker is written last.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorel/adopt/host.hpp"
#include "vorel/adopt/inventory.hpp"
#include "vorel/adopt/records.hpp"

namespace vorel::adopt {

struct AdoptOptions {
  std::string app_version;
  std::uint64_t recheck_every = 1073741824;
  Clock::time_point started_at = Clock::now();
};

struct AdoptOutcome {
  fs::path backup;
  std::optional<fs::path> heavy_backup;
  std::vector<fs::path> override_backups;
  Marker marker;
};

struct BackupTarget {
  fs::path folder;
  std::vector<RootKey> roots;
  std::uint64_t remaining = 0;
  std::uint64_t since_check = 0;
  std::uint64_t recheck_every = 0;
};

AdoptResult<AdoptOutcome> begin_adopt(const fs::path& profile, const AdoptOptions& options,
                                      AdoptHost& host);
AdoptResult<AdoptOutcome> finish_sealed_adopt(const fs::path& profile, const fs::path& backup,
                                              Clock::time_point now, AdoptHost& host);

// Space needed per volume, checked against the host's free space.
AdoptResult<std::vector<BackupTarget>> plan_backup_space(const Inventory& inv, const Manifest& plan,
                                                         const AdoptOptions& options,
                                                         AdoptHost& host);

// Removes exactly what the folder's list names (after its paths are checked),
// then the emptied folders; a folder still holding other files is moved to
// "<folder>.abandoned", the last such folder answered.
AdoptResult<std::optional<fs::path>> discard_interrupted_backup(const fs::path& backup,
                                                                const fs::path& profile);
// As above, but refuses a sealed backup.
AdoptResult<std::optional<fs::path>> discard_unsealed_backup(const fs::path& backup,
                                                             const fs::path& profile);
// Whether the gate may discard a failing backup folder on its own: it holds
// the plan, or an unsealed manifest, or neither, and its list's paths pass.
bool is_interrupted_backup(const fs::path& backup, const fs::path& profile);

AdoptResult<Marker> mark_profile_adopted(const fs::path& profile, Clock::time_point now);

// Compares every copy (digest, size) and link (identity, size) with its
// record; with sources, links are compared with the classic files too.
// Mismatch {source path of the first failing record}.
AdoptResult<void> check_backup(const Manifest& m, AdoptHost& host, bool with_sources);
// load_adopt_manifest, then check_backup without sources; a mismatch becomes
// Damaged {folder, "<source> does not match"}.
AdoptResult<Manifest> load_and_check_backup(const fs::path& folder, const fs::path& profile,
                                            AdoptHost& host);

}  // namespace vorel::adopt
