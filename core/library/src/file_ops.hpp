#pragma once

// Blocking file steps shared by deletion, recovery and import.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vorel/json/utf8.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::library::detail {

// Flushes a folder's entries to the device. File systems that cannot flush
// a folder (EINVAL) make their renames durable by themselves.
inline std::expected<void, storage::IoError> sync_folder(const std::filesystem::path& folder) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage::io_error_from_errno(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return std::unexpected(storage::io_error_from_errno(err));
  return {};
}

// The entry names of a folder that are valid UTF-8, in listing order, "."
// and ".." left out.
inline std::expected<std::vector<std::string>, storage::IoError> list_names(
    const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(storage::io_error_from_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(storage::io_error_from_errno(err));
      return names;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!json::is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
}

inline std::expected<struct stat, storage::IoError> lstat_path(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(storage::io_error_from_errno(errno));
  return st;
}

// (seconds + nanoseconds / 1e9) * 1000 rounded half away from zero; 0
// before 1970.
inline double mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0.0;
  const double ms =
      (static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9) *
      1000.0;
  return std::round(ms);
}

}  // namespace vorel::library::detail
