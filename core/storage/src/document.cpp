#include "vorel/storage/document.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace vorel::storage {

std::string DocumentReadError::code() const {
  return kind == Kind::Io ? "io" : "document_too_large";
}

std::string DocumentReadError::text() const {
  if (kind == Kind::Io) return io.text();
  return "document is larger than " + std::to_string(max_bytes) + " bytes";
}

std::expected<std::optional<std::string>, DocumentReadError> read_document_capped(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto io_fail = [](int err) {
    return std::unexpected(
        DocumentReadError{DocumentReadError::Kind::Io, io_error_from_errno(err), 0});
  };
  auto too_large = [&] {
    return std::unexpected(DocumentReadError{DocumentReadError::Kind::TooLarge, {}, max_bytes});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_fail(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return io_fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return io_fail(EISDIR);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  // The file may grow between fstat and read: never read past the cap + 1.
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min<std::uint64_t>(max_bytes + 1, out.size() + 65536));
      if (have == out.size()) break;
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_fail(err);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  if (have > max_bytes) return too_large();
  return std::optional<std::string>(std::move(out));
}

namespace {

// Renames without ever replacing `to`; EEXIST when it exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link refuses an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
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
