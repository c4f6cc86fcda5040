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

std::expected<std::unique_ptr<InstanceLock>, std::string> write_instance_lock(
    const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / std::string(kInstanceLockName);
  // No O_TRUNC: the holder's pid must survive a refused second start.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unexpected(path.string() + " is open");
    return std::unexpected(path.string() + ": " + std::strerror(e));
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

std::optional<std::string> profile_lock_conflict_message(const ShellConfig& config,
                                                         const ProfileDirs& profile) {
  auto probe = probe_profile_lockfile(profile.data_dir);
  if (!probe || probe->state != LockfileState::Held) return std::nullopt;
  return already_running_message(config, profile.data_dir, probe->text);
}

}  // namespace vorel::host
