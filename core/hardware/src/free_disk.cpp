/*
 * Makes two system calls on the same path, giving up at the first failure.
 */
#include "vorel/hardware/free_disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

namespace vorel::hardware {

std::optional<std::uint64_t> free_disk_bytes(std::string_view path) {
  const std::string p(path);
  // c_str() would stop at an embedded NUL and query a different, shorter path.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  struct statvfs vfs{};
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  // Multiplied in 128 bits so that a huge volume saturates below instead of wrapping.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(vfs.f_bavail) * static_cast<unsigned __int128>(vfs.f_frsize);
  if (bytes > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace vorel::hardware
