#pragma once

// The install identifier: a random version-4 UUID made once and kept in
// `<data folder>/install-id` (the identifier and one line feed, written
// atomically and synced). A readable file holding 1 to 64 characters of
// [A-Za-z0-9._-] after trimming is taken as it is.
//
// Threading: calls on one source are serialised by its mutex (small
// blocking file I/O while it is held). Lifetime: the holder's.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vorel/storage/io_error.hpp"

namespace vorel::trust {

struct InstallIdError {
  std::filesystem::path path;
  storage::IoError error;
  // "could not write the install id to <path>: <error>"
  std::string text() const;
};

class InstallIdSource {
 public:
  explicit InstallIdSource(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // The cached identifier, else the file's, else a new one written to it.
  std::expected<std::string, InstallIdError> load_or_create();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<std::string> cached_;
};

inline std::expected<std::string, InstallIdError> load_or_create_install_id(InstallIdSource& s) {
  return s.load_or_create();
}

}  // namespace vorel::trust
