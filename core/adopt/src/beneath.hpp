#pragma once

// Files reached beneath a root folder without following links: the root is
// opened with O_NOFOLLOW, every piece below it with O_NOFOLLOW|O_DIRECTORY,
// and the last name is used through *at() calls that do not follow it. A
// link met on the way fails with SymbolicLink.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/adopt/host.hpp"

namespace vorel::adopt::detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err);
std::vector<std::string> split_rel(std::string_view rel);

// Opens a root folder itself (its final name not followed).
AdoptResult<Fd> open_root(const std::filesystem::path& root, std::string_view lead);

// A folder below `root` given by `pieces`; with `create`, missing folders are
// made (mode 0700). Not found: the Io error's reason is ENOENT's text and
// `*missing` is set when given.
AdoptResult<Fd> open_dir_beneath(int root_fd, const std::filesystem::path& root,
                                 const std::vector<std::string>& pieces, std::size_t count,
                                 bool create, std::string_view lead, bool* missing = nullptr);

// The parent folder of `rel` below the root, and the last name.
struct Parent {
  Fd dir;              // owned; empty when the folder is a cache's
  std::string name;
  int borrowed = -1;   // the cache's descriptor, valid while the cache lives
  int fd() const { return borrowed >= 0 ? borrowed : dir.get(); }
};
class ParentCache;
// With `cache`, a parent folder opened earlier in the same pass is reused (`borrowed`, owned by
// the cache) instead of being walked to again.
AdoptResult<Parent> open_parent_beneath(const std::filesystem::path& root, std::string_view rel,
                                        bool create, std::string_view lead,
                                        bool* missing = nullptr, ParentCache* cache = nullptr);

// Parent folders reached during one pass over a list of files (a folder's files are listed
// together, so the last few folders cover nearly every file). Only for passes in which nothing
// renames or removes folders: a cached descriptor keeps naming the folder it was opened on.
// One thread.
class ParentCache {
 public:
  // The cached folder for (root, parent of rel), or -1.
  int find(const std::string& key) const;
  void keep(std::string key, Fd dir);

 private:
  struct Slot {
    std::string key;
    Fd dir;
  };
  std::array<Slot, 8> slots_;
  std::size_t next_ = 0;
};

// "/proc/self/fd/<fd>/<name>": a path that reaches `name` through an open folder.
std::string fd_path(int dir_fd, std::string_view name);

}  // namespace vorel::adopt::detail
