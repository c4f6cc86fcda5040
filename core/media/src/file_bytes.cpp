/*
 * Serves byte ranges of a WAV file through two cached windows, so a caller gets a pointer into a
 * buffer. open and adopt yield an object that owns the descriptor and a size taken once from stat;
 * bytes and data both go through fill, each with its own buffer. A failed fill returns nullptr and
 * leaves its reason in error_. A returned pointer holds only until the next call on the same
 * window, which may overwrite or regrow the buffer.
 */
#include "file_bytes.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorel/storage/regular_file.hpp"

namespace vorel::media::detail {

namespace {
WaveformAnalysisError read_failed(const std::string& what, int err) {
  return WaveformAnalysisError::analysis("read_failed", what + ": " + std::strerror(err));
}
WaveformAnalysisError not_regular() {
  return WaveformAnalysisError::analysis("read_failed", "cannot read WAV file: not a regular file");
}
}  // namespace

std::expected<FileBytes, WaveformAnalysisError> FileBytes::open(const std::string& path) {
  // A pipe or a device at the path is refused here, never waited on.
  auto file = storage::open_regular_file(path, storage::LinkRule::Follow);
  if (!file) {
    if (storage::is_not_regular_file(file.error())) return std::unexpected(not_regular());
    return std::unexpected(WaveformAnalysisError::analysis(
        "read_failed", "cannot open WAV file: " + file.error().text()));
  }
  const auto size = static_cast<std::uint64_t>(file->stat().st_size);
  return FileBytes(file->release(), size);
}

std::expected<FileBytes, WaveformAnalysisError> FileBytes::adopt(int fd) {
  auto st = storage::settle_regular_file(fd);
  if (!st) {
    ::close(fd);
    if (storage::is_not_regular_file(st.error())) return std::unexpected(not_regular());
    return std::unexpected(WaveformAnalysisError::analysis(
        "read_failed", "cannot read WAV file: " + st.error().text()));
  }
  return FileBytes(fd, static_cast<std::uint64_t>(st->st_size));
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      head_(std::move(other.head_)),
      head_start_(other.head_start_),
      head_len_(other.head_len_),
      data_(std::move(other.data_)),
      data_start_(other.data_start_),
      data_len_(other.data_len_),
      error_(std::move(other.error_)) {
  // The destructor closes a descriptor that is not negative, so the source must give its number up
  // or it would be closed twice.
  other.fd_ = -1;
}

FileBytes::~FileBytes() {
  if (fd_ >= 0) ::close(fd_);
}

const std::uint8_t* FileBytes::fill(std::vector<std::uint8_t>& buf, std::uint64_t& start,
                                    std::size_t& len, std::uint64_t offset, std::size_t n,
                                    std::size_t window) {
  // A hit needs the whole range: with start 0 and len 4096, 96 bytes at offset 4000 hit, while 97
  // bytes cause a refill from 4000.
  if (offset >= start && offset + n <= start + len) return buf.data() + (offset - start);
  if (n > window || offset > size_ || n > size_ - offset) {
    error_ = WaveformAnalysisError::analysis("read_failed", "WAV read outside the file");
    return nullptr;
  }
  // Reads a full window and not just n bytes, so nearby requests hit. It is cut at the end of the
  // file: 5000 bytes with a 4096 window at offset 4096 give 904.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(window, size_ - offset));
  if (buf.size() < want) buf.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(fd_, buf.data() + got, want - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = read_failed("cannot read WAV file", errno);
      // The buffer may be partly overwritten by now, so the window is emptied; a later hit would
      // otherwise return mixed bytes.
      len = 0;
      return nullptr;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  start = offset;
  len = got;
  if (got < n) {
    error_ = WaveformAnalysisError::analysis("read_failed",
                                             "cannot read WAV file: it shrank while being read");
    return nullptr;
  }
  return buf.data();
}

const std::uint8_t* FileBytes::bytes(std::uint64_t offset, std::size_t n) {
  return fill(head_, head_start_, head_len_, offset, n, kHeaderWindow);
}

const std::uint8_t* FileBytes::data(std::uint64_t offset, std::size_t n) {
  return fill(data_, data_start_, data_len_, offset, n, kDataWindow);
}

}  // namespace vorel::media::detail
