#pragma once

// File work below a track folder with links refused everywhere: openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS from a descriptor of the track
// folder. A link on the way fails with ELOOP (or EXDEV); removals unlink a
// link and never descend through one. Blocking; errors are errno values.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorel::stems {

// An owned descriptor; closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

using FdResult = std::expected<Fd, std::error_code>;

// The folder itself, refusing a link in its own place.
FdResult open_folder(const std::filesystem::path& folder);
// `relative` below `dir`, no link followed anywhere; `flags` as for open.
FdResult open_beneath(int dir, const std::string& relative, int flags, unsigned mode = 0);
// Opens (creating when missing) each folder of `relative` below `dir`.
FdResult make_folders_beneath(int dir, const std::string& relative);
// Removes `name` in `dir`: a real folder with its contents, anything else
// (a link included) as one entry. Nothing there is success.
std::expected<void, std::error_code> remove_entry_at(int dir, const std::string& name);
std::expected<void, std::error_code> fsync_fd(int fd);

}  // namespace vorel::stems
