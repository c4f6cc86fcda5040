#pragma once

// Opening a file's bytes for reading without ever waiting on something that
// is not a file. A plain open(2) of a FIFO waits for a writer, and a device
// may wait too or hand out bytes without end; the Core reads audio, stems
// and records at paths that anyone with access to the folder can replace.
// So the entry is opened with O_NONBLOCK, judged on the opened descriptor
// (a stat before the open is not enough: the entry can change in between),
// refused unless it is a regular file, and only then given its blocking mode
// back.
//
// Threading: blocking calls (run them on the blocking pool), no shared
// state. Lifetime: a RegularFile owns its descriptor and closes it when
// destroyed.

#include <sys/stat.h>

#include <expected>
#include <filesystem>

#include "vorel/storage/io_error.hpp"

namespace vorel::storage {

// Whether the last component of the path may be a symbolic link. Links on
// the way to it are followed either way; refusing them is the caller's
// business (openat from a checked folder, or openat2 with RESOLVE_*).
enum class LinkRule { Follow, Refuse };

class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(int fd, const struct stat& st) : fd_(fd), stat_(st) {}
  RegularFile(RegularFile&& o) noexcept : fd_(o.release()), stat_(o.stat_) {}
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it from then on.
  int release();
  explicit operator bool() const { return fd_ >= 0; }
  // fstat of the opened descriptor, taken when it was judged.
  const struct stat& stat() const { return stat_; }

 private:
  int fd_ = -1;
  struct stat stat_ {};
};

// `path` for reading. A folder is refused with EISDIR, any other entry that
// is not a regular file (FIFO, socket, device) with not_regular_file_error;
// a link in the last place, under LinkRule::Refuse, with ELOOP.
std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path,
                                                      LinkRule links);
// The same for `name` in the folder open as `dir`.
std::expected<RegularFile, IoError> open_regular_file_at(int dir, const char* name, LinkRule links);
// The judging step alone, for a descriptor the caller opened itself with
// O_NONBLOCK (openat2 below a folder): refuses as open_regular_file does and
// clears O_NONBLOCK. The descriptor stays the caller's either way.
std::expected<struct stat, IoError> settle_regular_file(int fd);

// How a file opened for writing starts: emptied, or kept and appended to.
enum class WriteStart { Truncate, Append };

// `path` for writing, created (with `mode`) when missing. For the files the
// Core writes under a fixed name (temporary files, logs), where someone may
// have put another entry first: never through a link in the last place
// (ELOOP), never waiting (a pipe without a reader is ENXIO), and anything
// but a regular file refused as open_regular_file does.
std::expected<RegularFile, IoError> open_regular_file_for_writing(const std::filesystem::path& path,
                                                                  WriteStart start, mode_t mode);
// The same for `name` in the folder open as `dir`.
std::expected<RegularFile, IoError> open_regular_file_for_writing_at(int dir, const char* name,
                                                                     WriteStart start, mode_t mode);

// "not a regular file", in an error category of its own.
IoError not_regular_file_error();
// The refusals above of an entry that is there but not a file to read:
// not_regular_file_error or the folder's EISDIR.
bool is_not_regular_file(const IoError& e);

}  // namespace vorel::storage
