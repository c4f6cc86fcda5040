#pragma once

// Which folder holds the user's data: the default folder the Core was started
// with, the folder the user moved to (`dataPath` of "storage-location.json",
// which lives in the default folder), or the folder forced by VOREL_DATA_DIR.
// Also the storage location view that the page is shown.
//
// Nothing is cached: every call reads "storage-location.json" afresh, on the
// calling thread (a small file; the verb handlers call it directly).
// Thread-safe: the functions share no state.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorel/json/value.hpp"

namespace vorel::storage {

struct DataDirConfig {
  std::filesystem::path default_dir;    // the folder the Core was started with
  std::optional<std::string> override;  // VOREL_DATA_DIR, when set and not empty
};

// The config with `value` (VOREL_DATA_DIR as read by the caller) as its
// override; none or the empty text keeps no override.
DataDirConfig with_data_dir_override(DataDirConfig config, const std::optional<std::string>& value);
// A config over `default_dir` with VOREL_DATA_DIR read now (not valid UTF-8:
// no override).
DataDirConfig data_dir_config_from_env(std::filesystem::path default_dir);

struct StorageLocationError {
  enum class Kind { Unavailable, AlreadyCurrent, InsideCurrent, NotEmpty, Io, Json };
  Kind kind = Kind::Unavailable;
  std::string cause;  // the source of Unavailable (never shown), or Io/Json's own text
  // "storage location settings are unavailable", ...
  std::string text() const;
};

// The document's two members; an empty text is kept as it is.
struct StorageSettings {
  std::optional<std::string> data_path;
  std::optional<std::string> pending_data_path;
};

struct StorageLocation {
  std::string data_path;
  std::string default_path;
  std::optional<std::string> pending_data_path;  // left out of the JSON when absent
};
json::Value storage_location_to_json(const StorageLocation& view);

// Absolute (joined onto the working folder) and normalised by components:
// "." dropped, ".." removes the last kept component. Nothing is looked up.
std::filesystem::path absolute_normalized_path(const std::filesystem::path& p);

// "storage-location.json" of `folder`; a missing file reads as empty.
std::expected<StorageSettings, StorageLocationError> read_storage_settings(
    const std::filesystem::path& folder);
// The data folder in use (absolute, normalised).
std::expected<std::filesystem::path, StorageLocationError> resolve_data_dir(
    const DataDirConfig& config);
// The page's view of the location; fails on a damaged document even with an
// override.
std::expected<StorageLocation, StorageLocationError> storage_location_view(
    const DataDirConfig& config);

// Writes "storage-location.json" in `folder` (created with its parents):
// version 1, then the members that are present, two-space indent, no final
// line break. The synced atomic write: a failure leaves the earlier document
// and no temporary file.
std::expected<void, StorageLocationError> write_storage_settings(
    const std::filesystem::path& folder, const StorageSettings& settings);

// Whether `path` begins with every component of `base` and the first
// remaining component does not begin with "..". Only "/" separates.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);
// AlreadyCurrent, InsideCurrent (either way round), or nothing; both paths
// absolute and normalised.
std::optional<StorageLocationError> compare_data_locations(const std::filesystem::path& chosen,
                                                           const std::filesystem::path& current);

// Records `chosen` as the pending data folder after the checks (not the
// current folder, not inside it or around it, absent or empty) and answers
// the new view; none or the empty text only answers the view. `dataPath` is
// written back as it was read. Blocking, on the calling thread.
std::expected<StorageLocation, StorageLocationError> set_pending_storage_location(
    const DataDirConfig& config, const std::optional<std::string>& chosen);

}  // namespace vorel::storage

namespace vorel::storage {
// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& p);
}  // namespace vorel::storage
