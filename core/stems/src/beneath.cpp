/*
 * Works on files and folders through directory descriptors, so a symbolic link cannot lead a path
 * out of the folder that was opened first. A caller gets its starting descriptor from open_folder,
 * then hands it to the functions that open, create or remove entries below it. Descriptors travel
 * in Fd, which closes them when dropped, and failures come back as the errno value wrapped in an
 * error code.
 */
#include "vorel/stems/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorel::stems {

namespace {
std::error_code err(int e) { return std::error_code(e, std::generic_category()); }
}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far; without this each reassignment, as in the walk of
    // make_folders_beneath, would leak one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

FdResult open_folder(const std::filesystem::path& folder) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(err(errno));
  return Fd(fd);
}

FdResult open_beneath(int dir, const std::string& relative, int flags, unsigned mode) {
  open_how how{};
  // Callers open folders (O_DIRECTORY) or files with O_NONBLOCK and settle them.
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode when nothing is to be created, so the mode is passed only with
  // O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd;
  // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename races with the lookup, so that
  // is retried like an interrupted call.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  if (fd < 0) return std::unexpected(err(errno));
  return Fd(fd);
}

FdResult make_folders_beneath(int dir, const std::string& relative) {
  Fd current(::dup(dir));
  if (!current) return std::unexpected(err(errno));
  std::size_t start = 0;
  // For "stems/.staging" the first slash is at 5, giving "stems" and start 6; the next search
  // finds none, giving ".staging" and ending the loop.
  while (start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    // EEXIST also covers a file or link of that name; the open below then refuses it.
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(err(errno));
    auto next = open_beneath(current.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

std::expected<void, std::error_code> remove_entry_at(int dir, const std::string& name) {
  struct stat st {};
  // Looks at the entry itself, so a link is unlinked and its target stays untouched.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(err(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder: O_DIRECTORY refuses anything else before it could wait.
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return std::unexpected(err(errno));
    DIR* d = ::fdopendir(sub);
    if (!d) {
      int e = errno;
      ::close(sub);
      return std::unexpected(err(e));
    }
    // Collects the names before deleting, so removals do not disturb the directory read.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    std::expected<void, std::error_code> out;
    for (const auto& n : names) {
      out = remove_entry_at(::dirfd(d), n);
      if (!out) break;
    }
    ::closedir(d);
    if (!out) return out;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(err(errno));
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(err(errno));
  return {};
}

std::expected<void, std::error_code> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(err(errno));
  return {};
}

}  // namespace vorel::stems
