#pragma once

// The adoption's one error and the host interface through which the adoption
// code reaches the system (lock probes, free space, file identities, hard
// links, environment, progress). Errors are values; every message is shown
// to the user unchanged.
//
// Threading: a host is called from one job thread at a time, except the
// progress cell, which the window's status command reads without a lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel/storage/io_error.hpp"

namespace vorel::adopt {

using storage::IoError;

struct AdoptError {
  enum class Kind {
    ClassicRunning,
    ProfileInUse,
    StorageMovePending,
    SymbolicLink,
    Overlap,
    Reconnect,
    NotEnoughSpace,
    Unreadable,
    Mismatch,
    Damaged,
    StorageUnavailable,
    Io
  };
  Kind kind = Kind::Io;
  std::string text;            // detail, folder, variable name, reason, context
  std::filesystem::path path;  // the path the message names
  std::string reason;          // Unreadable, Damaged; Io: the cause's text
  std::uint64_t needed = 0;    // NotEnoughSpace
  std::uint64_t free = 0;      // NotEnoughSpace

  // The display text, exactly as the user sees it.
  std::string message() const;

  static AdoptError classic_running(std::string detail);
  static AdoptError profile_in_use(std::string detail);
  static AdoptError storage_move_pending(std::string folder);
  static AdoptError symbolic_link(std::filesystem::path path);
  static AdoptError overlap(std::string variable, std::filesystem::path path);
  static AdoptError reconnect(std::filesystem::path path);
  static AdoptError not_enough_space(std::uint64_t needed, std::uint64_t free,
                                     std::filesystem::path folder);
  static AdoptError unreadable(std::filesystem::path path, std::string reason);
  static AdoptError mismatch(std::filesystem::path path);
  static AdoptError damaged(std::filesystem::path folder, std::string reason);
  static AdoptError storage_unavailable(std::string text);
  // "<context>: <cause>".
  static AdoptError io(std::string context, std::string cause);
};

// What the adopt window shows for an error: the message, and for Overlap the
// message followed by " Then quit and reopen Vorel.".
std::string adopt_error_text(const AdoptError& e);

template <class T>
using AdoptResult = std::expected<T, AdoptError>;

struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The durable steps of an adoption and a restore, in the order they happen.
enum class AdoptStep {
  PlanWritten,      // the plan is in the new backup folder, nothing copied yet
  ManifestWritten,  // the unsealed manifest is durable
  Sealed,           // the sealed manifest replaced it; the plan is still there
  PlanRemoved,      // the plan is gone; the marker not yet written
  ListsWritten,     // restore: the set-aside folders and their lists exist
  JournalWritten,   // restore: the journal exists, no live file touched yet
  RestoreRecord,    // restore: before the record with the given index
  MarkerRemoved,    // restore: the marker is gone, the journal not yet
};

struct LockProbe {
  enum class State { Absent, Free, Held };
  State state = State::Absent;
  std::string text;  // Free: a note (dropped); Held: the detail
};

class AdoptHost {
 public:
  virtual ~AdoptHost() = default;
  virtual LockProbe classic_running(const std::filesystem::path& profile) = 0;
  virtual LockProbe profile_in_use(const std::filesystem::path& profile) = 0;
  // Bytes free for the user on the folder's volume.
  virtual std::expected<std::uint64_t, IoError> free_space(const std::filesystem::path& folder) = 0;
  virtual std::expected<FileId, IoError> file_identity(const std::filesystem::path& path) = 0;
  // Makes `new_path` a second name of `existing`; neither final name is followed.
  virtual std::expected<void, IoError> hard_link(const std::filesystem::path& existing,
                                                 const std::filesystem::path& new_path) = 0;
  virtual std::optional<std::string> data_dir_override() = 0;
  virtual std::optional<std::string> env_text(const std::string& name) = 0;
  virtual void sleep(std::uint64_t seconds, std::uint32_t nanoseconds) = 0;
  virtual std::expected<void, IoError> report_progress(std::uint64_t index,
                                                       const std::filesystem::path& source) = 0;
  // Called once per job after the unsealed manifest is written.
  virtual void after_manifest_written(const std::filesystem::path& backup) = 0;
  // Each step as it is reached (`index` only for RestoreRecord). Nothing
  // depends on it: a test host stops here so the process can be killed at a
  // known point; the Linux host does nothing.
  virtual void step_reached(AdoptStep, std::uint64_t /*index*/) {}
};

// The Linux host: flock probe of "lockfile", fstat identities, linkat,
// the process environment, and the progress cell shared with the window.
class LinuxAdoptHost : public AdoptHost {
 public:
  explicit LinuxAdoptHost(std::shared_ptr<std::atomic<std::uint64_t>> progress =
                              std::make_shared<std::atomic<std::uint64_t>>(0))
      : progress_(std::move(progress)) {}
  LockProbe classic_running(const std::filesystem::path& profile) override;
  LockProbe profile_in_use(const std::filesystem::path& profile) override;
  std::expected<std::uint64_t, IoError> free_space(const std::filesystem::path& folder) override;
  std::expected<FileId, IoError> file_identity(const std::filesystem::path& path) override;
  std::expected<void, IoError> hard_link(const std::filesystem::path& existing,
                                         const std::filesystem::path& new_path) override;
  std::optional<std::string> data_dir_override() override;
  std::optional<std::string> env_text(const std::string& name) override;
  void sleep(std::uint64_t seconds, std::uint32_t nanoseconds) override;
  std::expected<void, IoError> report_progress(std::uint64_t index,
                                               const std::filesystem::path& source) override;
  // Makes every copy and link of the backup durable (syncfs of each backup
  // folder's volume) so that the check and the seal only see durable files.
  void after_manifest_written(const std::filesystem::path& backup) override;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
};

// Bytes available to the user on the volume holding `path`; none when it
// cannot be measured. The one place the free-space query is made.
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);

}  // namespace vorel::adopt
