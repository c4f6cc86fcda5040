/*
 * Opens files for reading or writing and hands back a RegularFile only when the descriptor proves
 * to be a regular file. Each open function retries while a signal interrupts it, then passes the
 * descriptor to adopt, which has settle_regular_file check it and put it back in blocking mode.
 * The RegularFile then owns the descriptor and closes it unless release gave it away. The check
 * runs on the open descriptor, not on the path, so replacing the file at the path afterwards
 * cannot change the answer.
 */
#include "vorel/storage/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vorel::storage {

namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorel.storage.file_type"; }
  std::string message(int) const override { return "not a regular file"; }
};

// Error categories compare by address, so is_not_regular_file works only while these errors use
// this one static object.
const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

// O_NOCTTY: a terminal put at the path must not become the Core's
// controlling terminal (it runs as a session leader without one).
int open_flags(LinkRule links) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its type could be
  // checked.
  return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
         (links == LinkRule::Refuse ? O_NOFOLLOW : 0);
}

int write_flags(WriteStart start) {
  return O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
         (start == WriteStart::Truncate ? O_TRUNC : O_APPEND);
}

// Takes ownership of fd and closes a refused one. Call it straight after the open, because a
// negative fd is explained by errno.
std::expected<RegularFile, IoError> adopt(int fd) {
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  auto judged = settle_regular_file(fd);
  if (!judged) {
    ::close(fd);
    return std::unexpected(std::move(judged.error()));
  }
  return RegularFile(fd, *judged);
}

}  // namespace

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed first, or overwriting fd_ would leak it; release leaves o with
    // -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    stat_ = o.stat_;
    fd_ = o.release();
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() {
  return std::exchange(fd_, -1);
}

IoError not_regular_file_error() {
  return IoError{std::error_code(1, not_regular_category()), "not a regular file"};
}

bool is_not_regular_file(const IoError& e) {
  return e.code.category() == not_regular_category() || e.code == std::errc::is_a_directory;
}

std::expected<struct stat, IoError> settle_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(io_error_from_errno(errno));
  // Only O_NONBLOCK is cleared; writing back the other flags keeps O_APPEND for files opened to
  // append.
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(io_error_from_errno(errno));
  return st;
}

std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path,
                                                      LinkRule links) {
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(links));
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

std::expected<RegularFile, IoError> open_regular_file_at(int dir, const char* name,
                                                         LinkRule links) {
  int fd;
  do {
    fd = ::openat(dir, name, open_flags(links));
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

std::expected<RegularFile, IoError> open_regular_file_for_writing(const std::filesystem::path& path,
                                                                  WriteStart start, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), write_flags(start), mode);
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

std::expected<RegularFile, IoError> open_regular_file_for_writing_at(int dir, const char* name,
                                                                     WriteStart start, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, write_flags(start), mode);
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

}  // namespace vorel::storage
