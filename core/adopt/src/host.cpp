/*
 * Holds the wording of adoption failures and the Linux answers to what adopting asks of the
 * system, such as whether the lock file is held, how much space is free and which file a path
 * names. An AdoptError is made by a factory that sets the kind and the fields message() reads for
 * it, so the wording stays in one place. file_identity and hard_link also take the /proc/self/fd
 * paths built by the file helpers, which then add the real path to an error.
 */
#include "vorel/adopt/host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "beneath.hpp"
#include "vorel/hardware/free_disk.hpp"
#include "vorel/adopt/records.hpp"

namespace vorel::adopt {

using detail::errno_text;

// A new kind needs a case here and a factory that fills the fields the case reads. What text holds
// depends on the kind: a lock detail, a folder, a variable name or the action that failed.
std::string AdoptError::message() const {
  switch (kind) {
    case Kind::ClassicRunning:
      return "Vorel (classic) is running (" + text + "). Close Vorel (classic) and try again.";
    case Kind::ProfileInUse:
      return "Another Vorel is already using this profile (" + text + ").";
    case Kind::StorageMovePending:
      return "Open Vorel (classic) once to finish its storage move to " + text + ".";
    case Kind::SymbolicLink:
      return path.string() + " is a symbolic link; Vorel does not follow links in its data folders.";
    case Kind::Overlap:
      return text + " points to " + path.string() +
             ", which overlaps another Vorel data folder. Unset it or point it elsewhere.";
    case Kind::Reconnect:
      return "Connect " + path.string() + " and try again.";
    case Kind::NotEnoughSpace:
      return "Not enough free space for the backup in " + path.string() + ": " +
             std::to_string(needed) + " bytes needed, " + std::to_string(free) + " bytes free.";
    case Kind::Unreadable:
      return path.string() + " could not be read (" + reason + "); it may be open in another program.";
    case Kind::Mismatch:
      return "The backup of " + path.string() + " does not match the original.";
    case Kind::Damaged:
      return "The backup at " + path.string() + " is damaged: " + reason;
    case Kind::StorageUnavailable:
      return "Storage settings are unavailable: " + text;
    case Kind::Io:
      return text + ": " + reason;
  }
  return text;
}

AdoptError AdoptError::classic_running(std::string d) {
  AdoptError e;
  e.kind = Kind::ClassicRunning;
  e.text = std::move(d);
  return e;
}
AdoptError AdoptError::profile_in_use(std::string d) {
  AdoptError e;
  e.kind = Kind::ProfileInUse;
  e.text = std::move(d);
  return e;
}
AdoptError AdoptError::storage_move_pending(std::string folder) {
  AdoptError e;
  e.kind = Kind::StorageMovePending;
  e.text = std::move(folder);
  return e;
}
AdoptError AdoptError::symbolic_link(std::filesystem::path p) {
  AdoptError e;
  e.kind = Kind::SymbolicLink;
  e.path = std::move(p);
  return e;
}
AdoptError AdoptError::overlap(std::string variable, std::filesystem::path p) {
  AdoptError e;
  e.kind = Kind::Overlap;
  e.text = std::move(variable);
  e.path = std::move(p);
  return e;
}
AdoptError AdoptError::reconnect(std::filesystem::path p) {
  AdoptError e;
  e.kind = Kind::Reconnect;
  e.path = std::move(p);
  return e;
}
// needed comes before free. Both have the same type, so swapped arguments compile: 500 and 200
// must read "500 bytes needed, 200 bytes free".
AdoptError AdoptError::not_enough_space(std::uint64_t needed, std::uint64_t free,
                                        std::filesystem::path folder) {
  AdoptError e;
  e.kind = Kind::NotEnoughSpace;
  e.needed = needed;
  e.free = free;
  e.path = std::move(folder);
  return e;
}
AdoptError AdoptError::unreadable(std::filesystem::path p, std::string reason) {
  AdoptError e;
  e.kind = Kind::Unreadable;
  e.path = std::move(p);
  e.reason = std::move(reason);
  return e;
}
AdoptError AdoptError::mismatch(std::filesystem::path p) {
  AdoptError e;
  e.kind = Kind::Mismatch;
  e.path = std::move(p);
  return e;
}
AdoptError AdoptError::damaged(std::filesystem::path folder, std::string reason) {
  AdoptError e;
  e.kind = Kind::Damaged;
  e.path = std::move(folder);
  e.reason = std::move(reason);
  return e;
}
AdoptError AdoptError::storage_unavailable(std::string t) {
  AdoptError e;
  e.kind = Kind::StorageUnavailable;
  e.text = std::move(t);
  return e;
}
// io("reading /p/a", "not a regular file") reads "reading /p/a: not a regular file", so the
// context names action and path and leaves out the colon.
AdoptError AdoptError::io(std::string context, std::string cause) {
  AdoptError e;
  e.kind = Kind::Io;
  e.text = std::move(context);
  e.reason = std::move(cause);
  return e;
}

// The overlap comes from an environment variable, and a running process does not see changes made
// to it outside, hence the added advice.
std::string adopt_error_text(const AdoptError& e) {
  if (e.kind == AdoptError::Kind::Overlap) return e.message() + " Then quit and reopen Vorel.";
  return e.message();
}

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path) {
  return hardware::free_disk_bytes(path.string());
}

// Held is answered only for a lock conflict. The probe asks for a shared lock, which conflicts
// with an exclusive one but not with another shared one. A missing file gives Absent, other
// failures give Free with the reason as detail. The answer holds for the moment of the probe only,
// as the lock is given back at once.
LockProbe LinuxAdoptHost::classic_running(const std::filesystem::path& profile) {
  auto file = profile / "lockfile";
  // O_NONBLOCK: the probe only looks at the file; a pipe is not waited on.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return {LockProbe::State::Absent, {}};
    return {LockProbe::State::Free, "lockfile unreadable (" + errno_text(err) + ")"};
  }
  detail::Fd own(fd);
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return {LockProbe::State::Held, "lockfile is open"};
    return {LockProbe::State::Free, "lockfile unreadable (" + errno_text(err) + ")"};
  }
  ::flock(fd, LOCK_UN);
  return {LockProbe::State::Free, "lockfile is not held"};
}

LockProbe LinuxAdoptHost::profile_in_use(const std::filesystem::path&) {
  return {LockProbe::State::Absent, {}};
}

std::expected<std::uint64_t, IoError> LinuxAdoptHost::free_space(
    const std::filesystem::path& folder) {
  // No measurement becomes an error, so it cannot be taken for zero bytes free.
  if (auto free = volume_free_bytes(folder)) return *free;
  return std::unexpected(IoError{std::make_error_code(std::errc::io_error),
                                 "cannot measure free space in " + folder.string()});
}

// Device and inode together name a file, so two hard links to one file give equal values. All
// three numbers come from one fstat on the open descriptor and belong to one file even if the name
// is replaced meanwhile.
std::expected<FileId, IoError> LinuxAdoptHost::file_identity(const std::filesystem::path& path) {
  // O_NONBLOCK: only its identity is taken; a pipe is not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(storage::io_error_from_errno(errno));
  detail::Fd own(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(storage::io_error_from_errno(errno));
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size)};
}

std::expected<void, IoError> LinuxAdoptHost::hard_link(const std::filesystem::path& existing,
                                                       const std::filesystem::path& new_path) {
  // With flags 0 a link as the last name is not followed. An existing new_path fails with EEXIST
  // and another file system with EXDEV, so nothing is overwritten.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) != 0)
    return std::unexpected(storage::io_error_from_errno(errno));
  return {};
}

std::optional<std::string> LinuxAdoptHost::data_dir_override() { return env_text("VOREL_DATA_DIR"); }

std::optional<std::string> LinuxAdoptHost::env_text(const std::string& name) {
  // A variable set to nothing gives an empty string and an unset one gives none, so callers can
  // tell the two apart.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void LinuxAdoptHost::sleep(std::uint64_t seconds, std::uint32_t nanoseconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

std::expected<void, IoError> LinuxAdoptHost::report_progress(std::uint64_t index,
                                                             const std::filesystem::path&) {
  // Relaxed order: another thread may read the number, but seeing it promises nothing about other
  // data written before it.
  progress_->store(index, std::memory_order_relaxed);
  return {};
}

// copy_file_hashed does not sync its files; syncfs here writes out the whole file system each
// folder lies on. The manifest is read back to find folders that may lie on other drives, and when
// it cannot be read only the backup folder is synced. A folder that cannot be opened is skipped,
// and no failure reaches the caller.
void LinuxAdoptHost::after_manifest_written(const std::filesystem::path& backup) {
  std::vector<std::filesystem::path> folders{backup};
  if (auto m = read_manifest_file(backup / kManifestName)) {
    if (m->roots.heavy_backup) folders.emplace_back(*m->roots.heavy_backup);
    if (m->roots.overrides)
      for (const auto& o : *m->roots.overrides) folders.emplace_back(o.backup);
  }
  for (const auto& f : folders) {
    // A folder: O_DIRECTORY refuses anything else before it could wait.
    int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace vorel::adopt
