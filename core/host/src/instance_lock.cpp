#include "vorel/host/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorel::host {

void InstanceLock::release() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool InstanceLock::held() const {
  std::lock_guard lk(mu_);
  return fd_ >= 0;
}

namespace {

// What lies at `path` when it is there but is no regular file; empty for a
// regular file or nothing at all.
std::string non_file_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

std::unexpected<InstanceLockError> not_taken(bool held, std::string text) {
  return std::unexpected(InstanceLockError{held, std::move(text)});
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, InstanceLockError> write_instance_lock(
    const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / std::string(kInstanceLockName);
  // No O_TRUNC: the holder's pid must survive a refused second start.
  // O_NONBLOCK: a named pipe in the lock's place would hold the open, and
  // the start with it, until a reader comes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  0600);
  const int open_errno = errno;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (auto kind = non_file_kind(path); !kind.empty())
      return not_taken(false, path.string() + " is " + kind + ", not a regular file");
    return not_taken(false, path.string() + ": " + std::strerror(open_errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return not_taken(true, path.string() + " is open");
    return not_taken(false, path.string() + ": " + std::strerror(e));
  }
  // Held: now the content is ours. Write errors are not fatal.
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::make_unique<InstanceLock>(fd);
}

std::optional<LockfileProbe> probe_profile_lockfile(const std::filesystem::path& dir) {
  // The texts name the file alone: the message around them names the folder.
  static constexpr std::string_view kName = "lockfile";
  std::filesystem::path path = dir / kName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // O_NONBLOCK: whatever the entry is, the probe only looks; a pipe is
  // not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return LockfileProbe{LockfileState::Free,
                         std::string(kName) + " unreadable (" + std::strerror(errno) + ")"};
  // Another program's lock on the file plays the part of a sharing
  // violation. A shared lock taken here conflicts only with an exclusive
  // one, and closing the file drops it again.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (held) return LockfileProbe{LockfileState::Held, std::string(kName) + " is open"};
  return LockfileProbe{LockfileState::Free, std::string(kName) + " is not held"};
}

std::string already_running_message(const ShellConfig& config,
                                    const std::filesystem::path& data_dir,
                                    const std::string& text) {
  return std::string(config.product_name) + " is already running on this profile (" +
         data_dir.string() + "; " + text + "). Close it, then start again.";
}

std::string instance_lock_failure_message(const ShellConfig& config,
                                          const std::filesystem::path& data_dir,
                                          const InstanceLockError& error) {
  if (error.held) return already_running_message(config, data_dir, error.text);
  return std::string(config.product_name) + " could not lock this profile (" + data_dir.string() +
         "; " + error.text + ").";
}

std::optional<std::string> profile_lock_conflict_message(const ShellConfig& config,
                                                         const ProfileDirs& profile) {
  auto probe = probe_profile_lockfile(profile.data_dir);
  if (!probe || probe->state != LockfileState::Held) return std::nullopt;
  return already_running_message(config, profile.data_dir, probe->text);
}

}  // namespace vorel::host
