#pragma once

// The files through which sibling applications find this one: its
// registration (R/apps/<id>/taqen-plugin.json plus the icon files it names)
// and, while it runs, its run advert (A/<id>.json), which carries the intro
// secret and is therefore owner-only (folder 0700, file 0600 from creation).
// Every write goes through a temporary file that is synced and renamed, and
// then the folder is synced; each record is read back with its checker
// before it is written. Other programs write these folders too: whatever is
// read back (the manifest, an icon, an advert) is read without waiting, only
// from a regular file and only up to a cap of its own.
//
// Blocking file input and output; called by the host at start and stop, one
// at a time. The temporary-name counter is atomic.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorel/sdk/sibling.hpp"

namespace vorel::plugins {

struct SiblingFolders {
  std::filesystem::path registration_root;  // R
  std::filesystem::path advert_dir;         // A
};

struct SiblingFileError {
  enum class Kind { UnsafeAppId, UnsafeIconName, Refused, Serialize, Io };
  Kind kind = Kind::Io;
  std::string value;                              // the id or icon name; Serialize: the text
  std::vector<sdk::TaqenManifestProblem> problems;  // Refused
  std::string step;                               // Io: "create dir", "create", "write", ...
  std::string path;                               // Io
  std::error_code error;                          // Io
};
// "unsafe taqen app id \"..\"", "refused: a; b", "<step> <path>: <error>", ...
std::string fmt_sibling_file_error(const SiblingFileError& e);

enum class RegistrationOutcome { Created, Updated, Unchanged };

struct SiblingAsset {
  std::string name;
  std::string bytes;
};

std::expected<std::filesystem::path, SiblingFileError> run_advert_path(
    const SiblingFolders& folders, std::string_view app_id);
std::expected<std::filesystem::path, SiblingFileError> sibling_registration_dir(
    const SiblingFolders& folders, std::string_view app_id);
// Creates the folder and its parents; owner-only sets mode 0700, also on a
// folder that existed.
std::expected<void, SiblingFileError> create_sibling_dir(const std::filesystem::path& dir,
                                                         bool owner_only);
// Temporary ".<name>.<pid>.<n>.tmp" beside the target (0600 from creation
// when owner-only, else the umask), written, synced, renamed, folder synced.
std::expected<void, SiblingFileError> write_sibling_file(const std::filesystem::path& target,
                                                         std::string_view bytes, bool owner_only);
std::expected<void, SiblingFileError> write_run_advert(const SiblingFolders& folders,
                                                       const sdk::TaqenRun& run);
// Removes the advert; "not found" is success. With `instance_id`, an advert
// that names another instance (another Core sharing the folder) is left.
std::expected<void, SiblingFileError> remove_run_advert(
    const SiblingFolders& folders, std::string_view app_id,
    std::optional<std::string_view> instance_id = std::nullopt);
std::expected<RegistrationOutcome, SiblingFileError> write_taqen_plugin_json(
    const SiblingFolders& folders, const sdk::TaqenPlugin& plugin,
    const std::vector<SiblingAsset>& assets);

}  // namespace vorel::plugins
