#include "vorel/storage/atomic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "vorel/storage/random.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::storage {

namespace {

std::expected<void, IoError> fail(int err) {
  return std::unexpected(io_error_from_errno(err));
}

// Flushes the folder entry of `target`, so that the rename itself survives a
// power loss. File systems that cannot flush a folder (EINVAL) make the
// rename durable by themselves.
std::expected<void, IoError> sync_parent_folder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail(err);
  return {};
}

}  // namespace

std::filesystem::path atomic_tmp_path(const std::filesystem::path& target, bool unique) {
  std::string text = target.native();
  if (unique) {
    text += '.';
    text += random_uuid_v4();
  }
  text += ".tmp";
  return std::filesystem::path(std::move(text));
}

std::expected<void, IoError> tmp_file_persist(const std::filesystem::path& tmp,
                                              const std::filesystem::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

void tmp_file_discard(const std::filesystem::path& tmp) {
  ::unlink(tmp.c_str());
}

bool is_unique_atomic_tmp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  // "<name>." + uuid + ".tmp", the name at least one byte.
  if (name.size() < 1 + 1 + kUuid + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  if (name[name.size() - kSuffix.size() - kUuid - 1] != '.') return false;
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char ch = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  const char variant = uuid[19];
  return uuid[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

StaleTmpSweep sweep_stale_atomic_tmp_files(const std::filesystem::path& folder,
                                           std::span<const std::string_view> fixed_names) {
  StaleTmpSweep out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  auto fixed = [&](std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    return std::find(fixed_names.begin(), fixed_names.end(), name) != fixed_names.end();
  };
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (is_unique_atomic_tmp_name(e->d_name) || fixed(e->d_name)) names.emplace_back(e->d_name);
  }
  const int dir_fd = ::dirfd(dir);
  for (const std::string& name : names) {
    // Judged as itself: a link with such a name is no save's file.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      out.removed.push_back(folder / name);
    } else if (errno != ENOENT) {
      out.failed.emplace_back(folder / name, io_error_from_errno(errno));
    }
  }
  ::closedir(dir);
  return out;
}

std::expected<void, IoError> write_file_atomic_blocking(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  const std::filesystem::path tmp = atomic_tmp_path(target, options.unique);
  // With a mode the file is created owner-only and then given exactly that
  // mode (fchmod ignores the umask and fixes a leftover temporary file).
  // The temporary name may be fixed: a pipe or a link someone put there is
  // neither waited on nor written through.
  auto opened =
      open_regular_file_for_writing(tmp, WriteStart::Truncate, options.mode ? 0600 : 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  int fd = opened->release();

  // A failed save leaves nothing behind: a partial file could hold the last
  // free space of a full disk until the next start.
  auto abandon = [&](int err, bool still_open) -> std::expected<void, IoError> {
    if (still_open) ::close(fd);
    tmp_file_discard(tmp);
    return fail(err);
  };

  if (options.mode && ::fchmod(fd, static_cast<mode_t>(*options.mode)) != 0)
    return abandon(errno, true);

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, true);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) return abandon(errno, true);
  if (::close(fd) != 0 && errno != EINTR) return abandon(errno, false);

  if (auto renamed = tmp_file_persist(tmp, target); !renamed) {
    tmp_file_discard(tmp);
    return renamed;
  }
  if (options.sync) return sync_parent_folder(target);
  return {};
}

}  // namespace vorel::storage
