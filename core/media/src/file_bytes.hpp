#pragma once

// A byte reader over a file on disk that never holds more than a bounded
// window of it: a small window for the chunk walk and one larger window for
// the sample data, both refilled with pread. Declared sizes in the file never
// decide an allocation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vorel/media/analysis.hpp"

namespace vorel::media::detail {

class FileBytes {
 public:
  // Links are followed; what is not a regular file (a pipe, a device) is
  // refused without waiting on it.
  static std::expected<FileBytes, WaveformAnalysisError> open(const std::string& path);
  // Takes over an open descriptor (closed here on every outcome); one that
  // is not a regular file is refused, and O_NONBLOCK is cleared.
  static std::expected<FileBytes, WaveformAnalysisError> adopt(int fd);
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&&) = delete;
  FileBytes(const FileBytes&) = delete;
  ~FileBytes();

  std::uint64_t size() const { return size_; }
  // n <= kHeaderWindow; nullptr after a failed read.
  const std::uint8_t* bytes(std::uint64_t offset, std::size_t n);
  // n <= max_data_read(); nullptr after a failed read.
  const std::uint8_t* data(std::uint64_t offset, std::size_t n);
  static constexpr std::size_t max_data_read() { return kDataWindow; }
  const WaveformAnalysisError& read_error() const { return error_; }

  static constexpr std::size_t kHeaderWindow = 4096;
  static constexpr std::size_t kDataWindow = std::size_t{1} << 20;

 private:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  const std::uint8_t* fill(std::vector<std::uint8_t>& buf, std::uint64_t& start, std::size_t& len,
                           std::uint64_t offset, std::size_t n, std::size_t window);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> head_;
  std::uint64_t head_start_ = 0;
  std::size_t head_len_ = 0;
  std::vector<std::uint8_t> data_;
  std::uint64_t data_start_ = 0;
  std::size_t data_len_ = 0;
  WaveformAnalysisError error_;
};

}  // namespace vorel::media::detail
