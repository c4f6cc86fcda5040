#pragma once

// The per-profile instance lock ("tauri-instance.lock", an exclusive flock
// held for the life of the process) and the probe of the profile's
// "lockfile" that another program may hold. Neither ever waits on what lies
// at those paths: the lock must be a regular file, and a pipe, a socket, a
// link or a folder in its place is refused at once.
//
// Threading: called on the setup thread; release() may be called from any
// thread, once or more. Lifetime: the lock is held until release() or the
// object's end, or the process's.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel/host/profile.hpp"
#include "vorel/host/shell_config.hpp"

namespace vorel::host {

inline constexpr std::string_view kInstanceLockName = "tauri-instance.lock";

class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Closes the file, which releases the lock. A second call does nothing.
  void release();
  bool held() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
};

struct InstanceLockError {
  bool held = false;  // another process holds the lock
  std::string text;   // "<path> is open", "<path>: <error>", "<path> is a folder, ..."
};

// Opens the lock file without truncating it, takes the exclusive lock, and
// only then replaces its content with this process's id. Fails, held, with
// "<path> is open" when another process holds the lock; else with "<path>
// is <a named pipe, a folder, ...>, not a regular file" or "<path>: <error>".
std::expected<std::unique_ptr<InstanceLock>, InstanceLockError> write_instance_lock(
    const std::filesystem::path& data_dir);

enum class LockfileState { Free, Held };

struct LockfileProbe {
  LockfileState state;
  std::string text;
};

// Absent when "lockfile" does not exist (or cannot be inspected); held when
// another process keeps a lock on it; free otherwise. Never creates, writes
// or deletes the file.
std::optional<LockfileProbe> probe_profile_lockfile(const std::filesystem::path& dir);

// "<product> is already running on this profile (<data_dir>; <text>). Close
// it, then start again."
std::string already_running_message(const ShellConfig& config,
                                    const std::filesystem::path& data_dir, const std::string& text);

// What a start that could not take the lock says: the "already running"
// sentence only when another process holds it, else "<product> could not
// lock this profile (<data_dir>; <text>)."
std::string instance_lock_failure_message(const ShellConfig& config,
                                          const std::filesystem::path& data_dir,
                                          const InstanceLockError& error);

// The conflict text when the profile's "lockfile" is held, else nothing.
std::optional<std::string> profile_lock_conflict_message(const ShellConfig& config,
                                                         const ProfileDirs& profile);

}  // namespace vorel::host
