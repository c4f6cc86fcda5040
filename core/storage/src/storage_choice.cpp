/*
 * Checks a folder chosen to hold the data and records it as pending in storage-location.json.
 * set_pending_storage_location normalises the choice, compares it with the data folder in use,
 * looks for entries in it, and only then reads, changes and writes the settings, so a refused
 * choice leaves that file as it was. The data itself is not moved here. Folders are compared
 * component by component as text, and that comparison resolves no links.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/data_dir.hpp"

namespace vorel::storage {

namespace fs = std::filesystem;

namespace {

// The components of an absolute, normalised path, split on "/" only.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    // Empty pieces are dropped, so "/srv//core/" and "/srv/core" both give "srv" and "core".
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

StorageLocationError io_failure(int err) {
  return StorageLocationError{StorageLocationError::Kind::Io,
                              std::error_code(err, std::system_category()).message()};
}

}  // namespace

std::expected<void, StorageLocationError> write_storage_settings(const fs::path& folder,
                                                                 const StorageSettings& settings) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(StorageLocationError{StorageLocationError::Kind::Io, ec.message()});
  json::Object doc;
  doc.push_back("version", 1);
  // An unset path leaves its key out, and nothing is carried over from an older file, so callers
  // must pass the full settings.
  if (settings.data_path) doc.push_back("dataPath", *settings.data_path);
  if (settings.pending_data_path) doc.push_back("pendingDataPath", *settings.pending_data_path);
  std::string text = json::to_indented_string(json::Value(std::move(doc)), 2);
  AtomicWriteOptions options;
  auto written = write_file_atomic_blocking(folder / "storage-location.json", text, options);
  if (!written) {
    return std::unexpected(
        StorageLocationError{StorageLocationError::Kind::Io, written.error().text()});
  }
  return {};
}

bool path_is_within(const fs::path& path, const fs::path& base) {
  auto p = components(path);
  auto b = components(base);
  // A path is not within itself. Whole components are compared, so "/srv/core2" is not within
  // "/srv/core", though the text begins the same.
  if (p.size() <= b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return !p[b.size()].starts_with("..");
}

std::optional<StorageLocationError> compare_data_locations(const fs::path& chosen,
                                                           const fs::path& current) {
  if (components(chosen) == components(current)) {
    return StorageLocationError{StorageLocationError::Kind::AlreadyCurrent, {}};
  }
  // Refused in both directions: with "/srv/core" in use, "/srv/core/new" and "/srv" both give
  // InsideCurrent.
  if (path_is_within(chosen, current) || path_is_within(current, chosen)) {
    return StorageLocationError{StorageLocationError::Kind::InsideCurrent, {}};
  }
  return std::nullopt;
}

std::expected<StorageLocation, StorageLocationError> set_pending_storage_location(
    const DataDirConfig& config, const std::optional<std::string>& chosen) {
  // No choice is not an error: the present view is returned and nothing is written.
  if (!chosen || chosen->empty()) return storage_location_view(config);
  fs::path folder = absolute_normalized_path(fs::path(*chosen));
  auto current = resolve_data_dir(config);
  if (!current) return std::unexpected(current.error());
  if (auto refused = compare_data_locations(folder, *current)) return std::unexpected(*refused);
  struct stat st {};
  // A folder that does not exist yet is accepted without a listing; a path that is not a directory
  // fails in opendir and gives Io.
  if (::stat(folder.c_str(), &st) == 0) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(io_failure(errno));
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
      // errno must be zero beforehand.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(StorageLocationError{StorageLocationError::Kind::NotEmpty, {}});
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      ::closedir(dir);
      return std::unexpected(StorageLocationError{StorageLocationError::Kind::NotEmpty, {}});
    }
  }
  // Reading the settings first keeps data_path; only the pending path changes.
  auto settings = read_storage_settings(config.default_dir);
  if (!settings) return std::unexpected(settings.error());
  settings->pending_data_path = path_text_lossy(folder);
  if (auto written = write_storage_settings(config.default_dir, *settings); !written) {
    return std::unexpected(written.error());
  }
  return storage_location_view(config);
}

}  // namespace vorel::storage
