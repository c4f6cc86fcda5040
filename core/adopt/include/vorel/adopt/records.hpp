#pragma once

// The adoption's records and files: the plan and the sealed manifest in the
// main backup folder, the marker in the profile folder, the restore lists in
// set-aside folders, and the restore journal. Every list is checked when it
// is read: no path it names may reach outside its folders.
//
// No locks, no state between calls; every function blocks its caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "vorel/adopt/host.hpp"
#include "vorel/json/record.hpp"

namespace vorel::adopt {

namespace fs = std::filesystem;

enum class RootKey { P, H, Tracks, Plugins, Adapters };
constexpr auto json_enum(std::type_identity<RootKey>) {
  return json::enum_texts("P", "H", "Tracks", "Plugins", "Adapters");
}

enum class CopyMode { Copy, Link };
constexpr auto json_enum(std::type_identity<CopyMode>) { return json::enum_texts("copy", "link"); }

constexpr auto json_record(std::type_identity<FileId>) {
  using namespace json;
  return record<FileId>("FileId", field("volume", &FileId::volume),
                        field("index", &FileId::index), field("size", &FileId::size));
}

struct FileRecord {
  RootKey root = RootKey::P;
  std::string rel;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;
  CopyMode mode = CopyMode::Copy;
  std::optional<FileId> file_id;
  std::optional<std::uint64_t> offset;  // tail copies: where the copied part begins
};
constexpr auto json_record(std::type_identity<FileRecord>) {
  using namespace json;
  return record<FileRecord>(
      "FileRecord", field("root", &FileRecord::root), field("rel", &FileRecord::rel),
      field("bytes", &FileRecord::bytes), field("sha256", &FileRecord::sha256, kNullWhenAbsent),
      field("mode", &FileRecord::mode), field("fileId", &FileRecord::file_id),
      field("offset", &FileRecord::offset));
}

struct OverrideRoots {
  RootKey root = RootKey::Tracks;
  std::string env;
  std::string path;
  std::string backup;
};
constexpr auto json_record(std::type_identity<OverrideRoots>) {
  using namespace json;
  return record<OverrideRoots>("OverrideRoots", field("root", &OverrideRoots::root),
                               field("env", &OverrideRoots::env), field("path", &OverrideRoots::path),
                               field("backup", &OverrideRoots::backup));
}

struct Roots {
  std::string p;
  std::string h;
  std::string backup;
  std::optional<std::string> heavy_backup;
  std::optional<std::vector<OverrideRoots>> overrides;  // absent when empty
};
constexpr auto json_record(std::type_identity<Roots>) {
  using namespace json;
  return record<Roots>("Roots", field("P", &Roots::p), field("H", &Roots::h),
                       field("backup", &Roots::backup),
                       field("heavyBackup", &Roots::heavy_backup, kNullWhenAbsent),
                       field("overrides", &Roots::overrides));
}

struct Manifest {
  std::uint32_t version = 1;
  std::string created_at;
  std::string tauri_version;
  Roots roots;
  std::vector<FileRecord> files;
  std::optional<std::string> sealed;
};
constexpr auto json_record(std::type_identity<Manifest>) {
  using namespace json;
  return record<Manifest>("Manifest", field("version", &Manifest::version),
                          field("createdAt", &Manifest::created_at),
                          field("tauriVersion", &Manifest::tauri_version),
                          field("roots", &Manifest::roots), field("files", &Manifest::files),
                          field("sealed", &Manifest::sealed));
}

struct Marker {
  std::uint32_t version = 1;
  std::string adopted_at;
  std::optional<std::string> backup;
  std::optional<std::string> sealed;
};
constexpr auto json_record(std::type_identity<Marker>) {
  using namespace json;
  return record<Marker>("Marker", field("version", &Marker::version),
                        field("adoptedAt", &Marker::adopted_at),
                        field("backup", &Marker::backup, kNullWhenAbsent),
                        field("sealed", &Marker::sealed, kNullWhenAbsent));
}

struct RestoreList {
  std::uint32_t version = 1;
  std::vector<std::string> files;
};
constexpr auto json_record(std::type_identity<RestoreList>) {
  using namespace json;
  return record<RestoreList>("RestoreList", field("version", &RestoreList::version),
                             field("files", &RestoreList::files));
}

// A restore in progress: written before the first live file is touched,
// removed after the marker.
struct RestoreJournal {
  std::uint32_t version = 1;
  std::string backup;
  std::vector<std::string> set_aside;
};
constexpr auto json_record(std::type_identity<RestoreJournal>) {
  using namespace json;
  return record<RestoreJournal>("RestoreJournal", field("version", &RestoreJournal::version),
                                field("backup", &RestoreJournal::backup),
                                field("setAside", &RestoreJournal::set_aside));
}

inline constexpr std::string_view kPlanName = "adopt-plan.json";
inline constexpr std::string_view kManifestName = "adopt-manifest.json";
inline constexpr std::string_view kMarkerName = "tauri-adopted.json";
inline constexpr std::string_view kRestoreListName = "restore-list.json";
inline constexpr std::string_view kJournalName = "restore-journal.json";
inline constexpr std::uint64_t kTailBytes = 8388608;

// The override families, in their fixed order.
struct Family {
  RootKey root;
  std::string_view env;
  std::string_view name;
};
inline constexpr Family kFamilies[] = {{RootKey::Tracks, "VOREL_TRACKS_DIR", "tracks"},
                                       {RootKey::Plugins, "VOREL_PLUGINS_DIR", "plugins"},
                                       {RootKey::Adapters, "VOREL_ADAPTERS_DIR", "adapters"}};
const Family* family_of(RootKey root);

using Clock = std::chrono::system_clock;
// "2025-03-12T10:15:00.123Z".
std::string rfc3339_utc_millis(Clock::time_point t);
// "20250312T101500".
std::string folder_stamp(Clock::time_point t);
// 15 characters: 8 digits, "T", 6 digits.
bool is_stamp(std::string_view s);
// "shell-adopt-" + stamp.
bool is_adopt_folder_name(std::string_view name);

// Pretty form: two-space indent, one member per line, no final line feed.
std::string manifest_text(const Manifest& m);
// SHA-256 of the manifest written without `sealed`.
std::string manifest_seal(const Manifest& m);

// Same paths component by component (trailing or doubled separators ignored).
bool same_path(const fs::path& a, const fs::path& b);
// Non-empty "/"-joined pieces, none empty, "." or "..", no NUL, not absolute.
bool is_safe_rel(std::string_view rel);

// Whether every path of a list stays inside its folders: P is `profile`,
// backup folders carry the stamp of `folder` (the main backup folder being
// read), H and override paths are absolute and normal, every rel is safe.
// Failure: Damaged {folder, "the list names a path outside its folders: " + text}.
AdoptResult<void> check_list_paths(const Manifest& m, const fs::path& folder,
                                   const fs::path& profile);

// Reads and parses a plan or manifest (read, parse, version 1, overrides).
AdoptResult<Manifest> read_manifest_file(const fs::path& file);
// The sealed manifest of a backup folder, all checks, the paths' included.
AdoptResult<Manifest> load_adopt_manifest(const fs::path& folder, const fs::path& profile);

fs::path record_source_path(const Roots& roots, const FileRecord& r);
fs::path record_backup_path(const Roots& roots, const FileRecord& r);
// The folder that `record_source_path` / `record_backup_path` start from.
fs::path record_source_root(const Roots& roots, RootKey root);
fs::path record_backup_root(const Roots& roots, RootKey root);
fs::path join_rel(const fs::path& base, std::string_view rel);
std::vector<std::string> copied_files_of_root(const std::vector<FileRecord>& files, RootKey root);

// Writes a document durably into `folder` (".tmp" made exclusively, flush,
// rename, flush of the folder). Failure: Io "writing <path>".
AdoptResult<void> write_adopt_file(const fs::path& path, std::string_view bytes);
AdoptResult<void> write_adopt_manifest(const Manifest& m, const fs::path& path);

std::optional<Marker> read_marker_file(const fs::path& profile);
AdoptResult<void> write_marker_file(const fs::path& profile, const Marker& m);
AdoptResult<void> write_marker(const fs::path& profile, const fs::path& backup, const Manifest& m,
                               Clock::time_point t);

// The names of the backup sub-folders of `folder` that are real folders, oldest first.
std::vector<std::string> list_backup_folders(const fs::path& folder);

struct AdoptionCheck {
  enum class Kind { Unchecked, NotAdopted, ClassicRunning, Adopted, Broken, ProfileInUse, Failed };
  Kind kind = Kind::Unchecked;
  std::optional<fs::path> sealed;  // NotAdopted
  std::string detail;              // ClassicRunning, ProfileInUse
  Marker marker;                   // Adopted
  std::vector<fs::path> broken;    // Broken
  std::optional<AdoptError> error; // Failed
};
// `ignore`: backup folders kept as damaged, left out of the check.
AdoptionCheck read_marker(const fs::path& profile, AdoptHost& host,
                          const std::set<fs::path>& ignore = {});

// Restore lists and the journal; both checked for safe names when read.
AdoptResult<RestoreList> read_restore_list(const fs::path& folder);
std::optional<RestoreJournal> read_journal_file(const fs::path& profile);

}  // namespace vorel::adopt
