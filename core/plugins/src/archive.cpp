/*
 * Unpacks a zip archive under a destination folder in two passes over its entries. The first pass
 * counts entries and adds up their declared sizes, so an archive with too many entries or too
 * large a total is refused before anything is written. The second takes entries in archive order,
 * checks name and mode, resolves the target under the destination and streams the data into a
 * newly created file. The first failure ends the run with a PluginError and leaves what was
 * already written, so the caller must discard the folder.
 */
#include "vorel/plugins/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "vorel/plugins/staging.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::plugins {

namespace fs = std::filesystem;

namespace {

PluginError zip_error(std::string text) {
  return PluginError{PluginError::Kind::Zip, std::move(text), {}};
}
PluginError unsafe(std::string text) {
  return PluginError{PluginError::Kind::UnsafeZipEntry, std::move(text), {}};
}
PluginError io_errno(int e) {
  return io_plugin_error(std::error_code(e, std::generic_category()));
}

// The entry's Unix mode from its maker's host and external attributes.
std::uint32_t entry_mode(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Zero means "mode unknown": such an entry can't be recognised as a symlink and is written
  // without execute permission.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0 || attributes == 0)
    return 0;
  // Unix makers keep st_mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, which is 0100755.
  if (opsys == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (opsys == ZIP_OPSYS_DOS) {
    // DOS attributes hold only flags, so a mode is made up: 0x10 marks a folder, 0x01 read-only. A
    // read-only file becomes 0100444. No DOS file gets an execute bit.
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= ~0222u | 0170000u;
    return mode;
  }
  return 0;
}

struct ZipCloser {
  // zip_discard closes the archive without writing changes and also releases the source it was
  // opened from.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Tells whether Windows would treat the name as a device. Only the text before the first dot
// counts, in any ASCII case: "NUL.txt" and "com1.tar.gz" match, "console" and "com10" don't.
bool reserved_stem(std::string_view part) {
  auto dot = part.find('.');
  std::string stem(part.substr(0, dot));
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// Judges the name alone, without touching the disk. The file type sits in the mode's 0170000 bits,
// so 0120777 is a symlink; a mode of 0 passes that test and leaves only the name rules.
std::expected<void, PluginError> check_zip_entry_name(std::string_view name, std::uint32_t mode) {
  if ((mode & 0170000) == 0120000)
    return std::unexpected(unsafe("archive entry " + json_quoted(name) + " is a symlink"));
  auto bad = [&] {
    return std::unexpected(unsafe("archive entry " + json_quoted(name) + " has an unsafe name"));
  };
  if (name.starts_with('/')) return bad();
  for (char c : name)
    if (c == '?' || c == '*' || c == '\\' || c == ':' || c == '<' || c == '>' || c == '|' || c == '\0')
      return bad();
  std::size_t start = 0;
  // Runs once per slash-separated part. Empty parts, as in "a//b" or after a trailing slash, are
  // skipped; "." passes here and is dropped later by join_under_root.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (!part.empty()) {
      if (part == ".." || reserved_stem(part)) return bad();
    }
    start = end + 1;
  }
  return {};
}

// Counts the blocks available to unprivileged processes. A failed call answers 0, which reads as a
// full disk, so limits based on it refuse rather than allow.
std::uint64_t free_space_of(const fs::path& p) {
  struct statvfs s;
  if (::statvfs(p.c_str(), &s) != 0) return 0;
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

std::expected<void, PluginError> unpack_zip_archive(const fs::path& archive, const fs::path& dest,
                                                    std::uint64_t free_limit) {
  // A pipe or a device in the archive's place is refused, not waited on.
  auto opened = storage::open_regular_file(archive, storage::LinkRule::Follow);
  if (!opened) return std::unexpected(io_plugin_error(opened.error().code));
  // From here the descriptor belongs to the stdio stream, and through it to the libzip source.
  const int fd = opened.value().release();
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(::fdopen(fd, "rb"), 0, -1, &err);
  if (!src) {
    ::close(fd);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(zip_error(text));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    // The source passes to the archive only when opening succeeds; after a failure it must be
    // freed here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(zip_error(text));
  }
  zip_error_fini(&err);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return std::unexpected(zip_error(zip_strerror(za.get())));
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries)
    return std::unexpected(zip_error("archive has " + std::to_string(count) + " entries; at most " +
                                     std::to_string(kMaxArchiveEntries) + " are unpacked"));
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return std::unexpected(zip_error(zip_strerror(za.get())));
    if (st.valid & ZIP_STAT_SIZE) {
      declared += st.size;
      // An unsigned sum that wrapped is smaller than its last addend. It is pinned to the maximum,
      // so huge declared sizes can't wrap round to a small total that fits the limit.
      if (declared < st.size) declared = UINT64_MAX;
    }
  }
  if (declared > free_limit)
    return std::unexpected(zip_error("archive would unpack to " + std::to_string(declared) +
                                     " bytes; " + std::to_string(free_limit) + " bytes are free"));

  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // Strict decoding follows the zip rules: names not marked as UTF-8 are read as CP437 and
    // returned as UTF-8.
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_STRICT);
    if (!raw) return std::unexpected(zip_error(zip_strerror(za.get())));
    std::string name = raw;
    zip_stat_t st;
    if (zip_stat_index(za.get(), index, 0, &st) != 0)
      return std::unexpected(zip_error(zip_strerror(za.get())));
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za.get(), index, 0));
    if (!file) return std::unexpected(zip_error(zip_strerror(za.get())));
    std::uint32_t mode = entry_mode(za.get(), index);
    if (auto c = check_zip_entry_name(name, mode); !c) return std::unexpected(c.error());
    auto target = join_under_root(dest, name);
    if (!target) return std::unexpected(target.error());
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto r = create_private_dirs(*target); !r) return std::unexpected(io_plugin_error(r.error()));
      continue;
    }
    if (auto r = create_private_dirs(target->parent_path()); !r)
      return std::unexpected(io_plugin_error(r.error()));
    // A hard link of a sibling version may stand here: never write through it.
    if (::unlink(target->c_str()) != 0 && errno != ENOENT) return std::unexpected(io_errno(errno));
    // Only the owner gets access, and any execute bit in the entry counts: 0755 becomes 0700, 0644
    // becomes 0600.
    mode_t file_mode = (mode & 0111) ? 0700 : 0600;
    // O_EXCL: a file made here and now, never an entry that was there.
    int out = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (out < 0) return std::unexpected(io_errno(errno));
    // The size total was checked against declared sizes, so each entry is held to its own figure
    // while it is inflated.
    std::uint64_t limit = (st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX;
    std::uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) {
        zip_error_t* fe = zip_file_get_error(file.get());
        std::string text = zip_error_strerror(fe);
        ::close(out);
        return std::unexpected(PluginError{PluginError::Kind::Io, text, {}});
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // Tested before the write, so the chunk that crosses the limit never reaches the disk.
      if (written > limit) {
        ::close(out);
        return std::unexpected(
            zip_error("archive entry " + json_quoted(name) + " is larger than it declares"));
      }
      const char* p = buffer.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          // Saved first because close may overwrite errno.
          int e = errno;
          ::close(out);
          return std::unexpected(io_errno(e));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // entry succeeded.
    if (::close(out) != 0) return std::unexpected(io_errno(errno));
  }
  return {};
}

}  // namespace vorel::plugins
