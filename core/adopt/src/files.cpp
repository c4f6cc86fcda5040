/*
 * Copies, hashes, links, moves and removes single files named by a root folder and a relative
 * path. The helpers first reach the parent folder through open_parent_beneath and then act on the
 * last name through its descriptor, so a link higher up ends the work with SymbolicLink. Reading
 * goes through open_source, which accepts regular files only. Files are removed first and their
 * folders afterwards, with remove_emptied_folders, because a folder that still holds something
 * stays.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "beneath.hpp"
#include "vorel/adopt/records.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::adopt::detail {

std::expected<std::string, IoError> read_whole(const fs::path& path) {
  // An adoption record or a settings file: anything larger is not one.
  auto read = storage::read_store_file(path, std::uint64_t(1) << 30, storage::LinkRule::Refuse);
  if (!read) return std::unexpected(read.error().as_io());
  if (!read->has_value()) return std::unexpected(storage::io_error_from_errno(ENOENT));
  return std::move(**read);
}

namespace {

// Opens a regular file beneath a root for reading, never following a link.
AdoptResult<Fd> open_source(const fs::path& root, std::string_view rel,
                            ParentCache* cache = nullptr) {
  auto parent = open_parent_beneath(root, rel, false, "reading ", nullptr, cache);
  if (!parent) return std::unexpected(parent.error());
  int fd = ::openat(parent->fd(), parent->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return std::unexpected(AdoptError::symbolic_link(join_rel(root, rel)));
    return std::unexpected(AdoptError::io("reading " + join_rel(root, rel).string(), errno_text(err)));
  }
  Fd own(fd);
  struct stat st {};
  // The type is checked on the open descriptor, so the file tested is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    return std::unexpected(AdoptError::io("reading " + join_rel(root, rel).string(), errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        AdoptError::io("reading " + join_rel(root, rel).string(), "not a regular file"));
  // O_NONBLOCK kept a FIFO from hanging the open; on a regular file it changes nothing.
  return own;
}

// One read buffer per thread, reused from file to file: a fresh zero-filled 1 MiB per file cost
// more than reading and writing the many small files themselves.
constexpr std::size_t kBufferSize = 1 << 20;
// copy_file_hashed and hash_beneath share this buffer on a thread, so neither may call the other
// while it still needs the bytes.
char* io_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kBufferSize]);
  return buf.get();
}

// write may take fewer bytes than asked, so the rest is sent in further rounds. A result of 0 sets
// no errno, and EIO is filled in because the caller builds its reason from errno.
bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The digest and byte count cover only what was copied: a 1000 byte source with offset 200 gives
// 800 bytes, written from the start of the destination. Each try reopens the source and truncates
// the partial file, while the destination folder's descriptor is kept from try to try.
AdoptResult<Copied> copy_file_hashed(const fs::path& src_root, std::string_view src_rel,
                                     const fs::path& dst_root, std::string_view dst_rel,
                                     std::uint64_t offset, AdoptHost& host, ParentCache* cache) {
  fs::path source = join_rel(src_root, src_rel);
  std::string last;
  Fd dst_owned;
  int dst_dir = -1;
  std::string dst_name;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Nine waits at most, so a file that stays unreadable costs about 1.8 seconds of waiting
    // before Unreadable is returned.
    if (attempt > 0) host.sleep(0, 200'000'000);
    auto src = open_source(src_root, src_rel, cache);
    if (!src) {
      if (src.error().kind == AdoptError::Kind::SymbolicLink) return std::unexpected(src.error());
      last = src.error().reason;
      continue;
    }
    if (dst_dir < 0) {
      auto parent = open_parent_beneath(dst_root, dst_rel, true, "creating ", nullptr, cache);
      if (!parent) {
        if (parent.error().kind == AdoptError::Kind::SymbolicLink)
          return std::unexpected(parent.error());
        last = parent.error().reason;
        continue;
      }
      dst_owned = std::move(parent->dir);
      // After the move above, parent->fd() is the cache's descriptor or -1; in the second case the
      // folder is held by dst_owned, which must outlive the tries.
      dst_dir = parent->fd() >= 0 ? parent->fd() : dst_owned.get();
      dst_name = parent->name;
    }
    std::string part = dst_name + ".part";
    if (offset != 0 && ::lseek(src->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      last = errno_text(errno);
      continue;
    }
    // A fixed partial name: a pipe put there is refused, not waited on.
    auto opened = storage::open_regular_file_for_writing_at(dst_dir, part.c_str(),
                                                            storage::WriteStart::Truncate, 0600);
    if (!opened) {
      last = opened.error().text();
      continue;
    }
    int out = opened->release();
    Fd out_fd(out);
    char* buf = io_buffer();
    storage::Sha256 sha;
    std::uint64_t total = 0;
    bool ok = true;
    while (true) {
      ssize_t n = ::read(src->get(), buf, kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      sha.update(buf, static_cast<std::size_t>(n));
      if (!write_all(out, buf, static_cast<std::size_t>(n))) {
        ok = false;
        break;
      }
      total += static_cast<std::uint64_t>(n);
    }
    if (!ok) {
      last = errno_text(errno);
      continue;
    }
    out_fd.reset();
    // The final name changes only here, in one step, so a failed read or write leaves an earlier
    // destination file as it was.
    if (::renameat(dst_dir, part.c_str(), dst_dir, dst_name.c_str()) != 0) {
      last = errno_text(errno);
      continue;
    }
    return Copied{total, sha.finish_hex()};
  }
  // Reached when the tries are used up. A failure to remove the partial file is ignored, as last
  // already holds the reason to report.
  if (dst_dir >= 0) ::unlinkat(dst_dir, (dst_name + ".part").c_str(), 0);
  return std::unexpected(AdoptError::unreadable(source, last));
}

// Unlike the copy, this makes one try only, and it hashes from byte 0, so a copy made with an
// offset has a digest of its own.
AdoptResult<storage::FileDigest> hash_beneath(const fs::path& root, std::string_view rel,
                                              ParentCache* cache) {
  auto src = open_source(root, rel, cache);
  if (!src) return std::unexpected(src.error());
  storage::Sha256 sha;
  char* buf = io_buffer();
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(src->get(), buf, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(AdoptError::io("reading " + join_rel(root, rel).string(), errno_text(errno)));
    if (n == 0) break;
    sha.update(buf, static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  return storage::FileDigest{sha.finish_hex(), total};
}

// No cache is passed, so parent owns the folder and dir.get() is valid; with a cache, fd() would
// be needed instead. The link, move, remove and exists functions below rely on the same.
AdoptResult<FileId> identity_beneath(const fs::path& root, std::string_view rel, AdoptHost& host) {
  auto parent = open_parent_beneath(root, rel, false, "reading ");
  if (!parent) return std::unexpected(parent.error());
  auto id = host.file_identity(fd_path(parent->dir.get(), parent->name));
  if (!id)
    return std::unexpected(AdoptError::io("reading " + join_rel(root, rel).string(), id.error().message));
  return *id;
}

AdoptResult<void> link_beneath(const fs::path& src_root, std::string_view src_rel,
                               const fs::path& dst_root, std::string_view dst_rel,
                               AdoptHost& host) {
  auto src = open_parent_beneath(src_root, src_rel, false, "reading ");
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent_beneath(dst_root, dst_rel, true, "creating ");
  if (!dst) return std::unexpected(dst.error());
  auto r = host.hard_link(fd_path(src->dir.get(), src->name), fd_path(dst->dir.get(), dst->name));
  if (!r)
    return std::unexpected(AdoptError::io("linking " + join_rel(dst_root, dst_rel).string(), r.error().message));
  return {};
}

// A rename works within one file system only; across two it fails with EXDEV and the file stays
// where it was.
AdoptResult<void> rename_beneath(const fs::path& src_root, std::string_view src_rel,
                                 const fs::path& dst_root, std::string_view dst_rel) {
  std::string context = "moving " + join_rel(src_root, src_rel).string();
  auto src = open_parent_beneath(src_root, src_rel, false, "moving ");
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent_beneath(dst_root, dst_rel, true, "creating ");
  if (!dst) return std::unexpected(dst.error());
  // Never over an existing file: a set-aside file is not replaced.
  if (::renameat2(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(AdoptError::io(context, errno_text(errno)));
  return {};
}

// Can be repeated after an interruption, as an absent file or folder counts as done. A link in the
// last name is itself unlinked and its target left alone; a folder there is an error.
AdoptResult<void> remove_beneath(const fs::path& root, std::string_view rel) {
  bool missing = false;
  auto parent = open_parent_beneath(root, rel, false, "removing ", &missing);
  if (!parent) {
    if (missing) return {};
    return std::unexpected(parent.error());
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(AdoptError::io("removing " + join_rel(root, rel).string(), errno_text(errno)));
  return {};
}

AdoptResult<bool> exists_beneath(const fs::path& root, std::string_view rel) {
  bool missing = false;
  auto parent = open_parent_beneath(root, rel, false, "reading ", &missing);
  if (!parent) {
    if (missing) return false;
    return std::unexpected(parent.error());
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(AdoptError::io("reading " + join_rel(root, rel).string(), errno_text(errno)));
  }
  // A link as the last name ends in an error, not in true or false; a folder gives false.
  if (S_ISLNK(st.st_mode)) return std::unexpected(AdoptError::symbolic_link(join_rel(root, rel)));
  return !S_ISDIR(st.st_mode);
}

// For "a/b/x" and "a/c" the set holds a/b at depth 2 and a at depth 1, each once; a/b goes first,
// then a, then the base. A folder that still holds something is refused by AT_REMOVEDIR and stays,
// and so do those above it.
bool remove_emptied_folders(const fs::path& base, const std::vector<std::string>& rels) {
  std::set<std::pair<std::size_t, std::string>, std::greater<>> folders;
  for (const auto& rel : rels) {
    auto pieces = split_rel(rel);
    std::string acc;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      acc += (i ? "/" : "") + pieces[i];
      folders.emplace(i + 1, acc);
    }
  }
  // Deepest first; at equal depth in byte order.
  std::vector<std::pair<std::size_t, std::string>> order(folders.begin(), folders.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  auto root = open_root(base, "removing ");
  if (!root) {
    struct stat st {};
    // A base that is already gone counts as removed; one that is there but cannot be opened, such
    // as a link, does not.
    return ::lstat(base.c_str(), &st) != 0 && errno == ENOENT;
  }
  for (const auto& [depth, rel] : order) {
    auto pieces = split_rel(rel);
    auto parent = open_dir_beneath(root->get(), base, pieces, pieces.size() - 1, false, "removing ");
    if (!parent) continue;
    ::unlinkat(parent->get(), pieces.back().c_str(), AT_REMOVEDIR);
  }
  root->reset();
  if (::rmdir(base.c_str()) == 0) return true;
  return errno == ENOENT;
}

// Trailing slashes are dropped first: "/a/b/" becomes "/a/b" and gives "/a". "/a" gives "/", while
// "/", an empty path and a bare name such as "a" are errors.
AdoptResult<fs::path> parent_folder(const fs::path& path) {
  fs::path p = path;
  while (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  if (p.empty() || p == p.root_path() || !p.has_parent_path())
    return std::unexpected(AdoptError::io(path.string(), "no parent folder"));
  return p.parent_path();
}

}  // namespace vorel::adopt::detail
