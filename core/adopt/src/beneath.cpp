/*
 * Walks from a root folder down to a file's parent one name at a time, each step an openat on the
 * folder reached before, so a link in the way is reported and not followed. open_parent_beneath
 * ties the steps together: it splits the relative path, opens the root, walks the folders and
 * hands back the last name unopened. Callers then act on that name through the descriptor. With a
 * ParentCache the walk is skipped for a parent folder already held there.
 */
#include "beneath.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vorel::adopt::detail {

std::string errno_text(int err) { return storage::io_error_from_errno(err).message; }

// The result has at least one piece, which callers rely on for back() and size() - 1: "a/b" gives
// two, "" gives one empty piece.
std::vector<std::string> split_rel(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    out.emplace_back(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

AdoptResult<Fd> open_root(const std::filesystem::path& root, std::string_view lead) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP || (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return std::unexpected(AdoptError::symbolic_link(root));
    return std::unexpected(AdoptError::io(std::string(lead) + root.string(), errno_text(err)));
  }
  return Fd(fd);
}

AdoptResult<Fd> open_dir_beneath(int root_fd, const std::filesystem::path& root,
                                 const std::vector<std::string>& pieces, std::size_t count,
                                 bool create, std::string_view lead, bool* missing) {
  // A duplicate, so with count 0 the caller gets a descriptor of its own and root_fd stays open.
  Fd cur(::dup(root_fd));
  std::filesystem::path at = root;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& piece = pieces[i];
    at /= piece;
    // Folders: O_DIRECTORY refuses anything else before it could wait.
    int fd = ::openat(cur.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means the folder appeared since the openat above; the second openat then checks it
      // like any other.
      if (::mkdirat(cur.get(), piece.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(AdoptError::io("creating " + at.string(), errno_text(errno)));
      fd = ::openat(cur.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      // O_DIRECTORY with O_NOFOLLOW can report a link as ENOTDIR, so the name is looked at again
      // to tell a link from a plain file.
      if (err == ELOOP || (err == ENOTDIR && is_link_at(cur.get(), piece.c_str())))
        return std::unexpected(AdoptError::symbolic_link(at));
      if (missing && (err == ENOENT || err == ENOTDIR)) *missing = true;
      return std::unexpected(AdoptError::io(std::string(lead) + at.string(), errno_text(err)));
    }
    cur = Fd(fd);
  }
  return cur;
}

int ParentCache::find(const std::string& key) const {
  for (const auto& s : slots_)
    if (s.dir && s.key == key) return s.dir.get();
  return -1;
}

void ParentCache::keep(std::string key, Fd dir) {
  // Slots are replaced in turn: with 8 of them the ninth folder kept closes the first, and
  // descriptors borrowed from that slot end with it.
  slots_[next_] = Slot{std::move(key), std::move(dir)};
  next_ = (next_ + 1) % slots_.size();
}

AdoptResult<Parent> open_parent_beneath(const std::filesystem::path& root, std::string_view rel,
                                        bool create, std::string_view lead, bool* missing,
                                        ParentCache* cache) {
  std::string key;
  if (cache) {
    auto slash = rel.rfind('/');
    key = root.string();
    // A zero byte cannot occur in a path, so root "/ab" with parent "c" and root "/a" with parent
    // "bc" get different keys.
    key += '\0';
    if (slash != std::string_view::npos) key += rel.substr(0, slash);
    if (int fd = cache->find(key); fd >= 0)
      return Parent{Fd(), std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1)), fd};
  }
  auto pieces = split_rel(rel);
  auto root_fd = open_root(root, lead);
  if (!root_fd) {
    if (missing && root_fd.error().kind == AdoptError::Kind::Io) {
      struct stat st {};
      if (::lstat(root.c_str(), &st) != 0) *missing = true;
    }
    return std::unexpected(root_fd.error());
  }
  auto dir = open_dir_beneath(root_fd->get(), root, pieces, pieces.size() - 1, create, lead, missing);
  if (!dir) return std::unexpected(dir.error());
  if (cache) {
    int fd = dir->get();
    cache->keep(std::move(key), std::move(*dir));
    return Parent{Fd(), pieces.back(), fd};
  }
  return Parent{std::move(*dir), pieces.back()};
}

std::string fd_path(int dir_fd, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(name);
}

}  // namespace vorel::adopt::detail
