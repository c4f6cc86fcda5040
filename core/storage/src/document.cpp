/*
 * Moves a document aside under a time-stamped name without overwriting anything, and words the
 * message for refusing to rewrite a document from a newer version.
 */
#include "vorel/storage/document.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vorel::storage {

namespace {

// Renames without ever replacing `to`; EEXIST when it exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link refuses an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // If the old name can't be removed, the new link is taken back so that the file does not stand
  // under both names. errno is saved first because the second unlink may change it.
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::expected<std::filesystem::path, IoError> quarantine_corrupt(
    const std::filesystem::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path.native() + ".corrupt-" + stamp;
  // Files set aside within one second get base, base-2, base-3 and so on. Only a taken name leads
  // to the next number; any other error ends the search.
  for (int attempt = 1; attempt <= 10000; ++attempt) {
    std::filesystem::path target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    int err = rename_no_replace(path, target);
    if (err == 0) return target;
    if (err != EEXIST) return std::unexpected(io_error_from_errno(err));
  }
  return std::unexpected(io_error_from_errno(EEXIST));
}

std::string newer_document_refusal(std::string_view name, std::string_view member,
                                   std::uint64_t version) {
  return std::string(name) + " is from a newer Vorel (" + std::string(member) + " " +
         std::to_string(version) + "); not rewritten";
}

}  // namespace vorel::storage
