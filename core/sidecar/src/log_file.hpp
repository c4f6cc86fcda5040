#pragma once

// The open sidecar log: appends of whole pieces under one lock, rotated to
// ".1" once it grows past 16 MiB.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace vorel::sidecar {

class SidecarLog {
 public:
  static constexpr std::uint64_t kRotateBytes = 16ull << 20;

  SidecarLog(std::filesystem::path path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~SidecarLog();
  SidecarLog(const SidecarLog&) = delete;
  SidecarLog& operator=(const SidecarLog&) = delete;

  // Writes all bytes; errors are dropped.
  void append(std::string_view bytes);

 private:
  std::mutex mu_;
  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
};

}  // namespace vorel::sidecar
