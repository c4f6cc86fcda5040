/*
 * Builds the list of files a backup will take, by walking folders and giving each path a kind that
 * says how it is kept. inventory_adopt_roots settles the data folder first, then walks the
 * profile, the data folder if it is a different one, and each family folder that the environment
 * places elsewhere. Walker asks is_skipped_folder before it enters a folder and classify_path
 * before it takes a file; both judge a path by its components alone. An error ends the whole
 * inventory, so a caller gets a full list or none. The helpers at the end answer questions about a
 * finished inventory.
 */
#include "vorel/adopt/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "beneath.hpp"
#include "files.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"

namespace vorel::adopt {

using detail::errno_text;

namespace {

bool ends_with(std::string_view s, std::string_view t) { return s.ends_with(t); }
bool starts_with(std::string_view s, std::string_view t) { return s.starts_with(t); }

// Works on the text alone and resolves no links: "/a/./b/../c/" gives "/", "a", "c". The empty
// component left by a trailing slash is dropped, so it can't make two spellings of one folder
// differ.
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal()) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the sequence length told by the top bits of the lead byte, or 0 for a byte that can't
    // lead. 0xC3 >> 5 is 6, so n is 2; a stray 0x80 matches no case and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Tested before the loop below reads s[i + k], so a sequence cut off at the end is refused
    // without reading past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

struct Walker {
  RootKey root;
  // The number of leading components in prefix that came from the caller. They count for
  // classifying but are left out of the stored relative path.
  std::size_t skip;
  std::vector<InventoryEntry>& entries;

  AdoptResult<void> walk(int dir_fd, const fs::path& folder, std::vector<std::string>& prefix) {
    // closedir also closes the descriptor the stream was given, so the stream gets a duplicate and
    // dir_fd stays usable for the fstatat and openat calls below.
    int fd = ::dup(dir_fd);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(AdoptError::io("reading " + folder.string(), errno_text(errno)));
    }
    // The names are gathered and the stream closed before the first one is handled, so the
    // recursion doesn't keep a stream open for each level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(AdoptError::io("reading " + folder.string(), errno_text(err)));
    // readdir promises no order; sorting gives the same tree the same list each time.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      fs::path path = folder / name;
      // Comes before any classifying, so a bad name stops the walk even where the entry itself
      // would have been skipped.
      if (!valid_utf8(name))
        return std::unexpected(AdoptError::io(path.string(), "file name is not valid Unicode"));
      // One vector serves the whole recursion: each pass adds a name and takes it off at the end.
      // Error returns leave it there, which doesn't matter because an error ends the walk at every
      // level.
      prefix.push_back(name);
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(AdoptError::io("reading " + path.string(), errno_text(errno)));
      if (S_ISLNK(st.st_mode)) {
        // A link passes only where both a file and a folder of that name would be skipped. At the
        // top, "Cache" passes, but "install-id" is refused because classify_path would copy it.
        if (!(classify_path(prefix) == EntryKind::Skip && is_skipped_folder(prefix)))
          return std::unexpected(AdoptError::symbolic_link(path));
      } else if (S_ISDIR(st.st_mode)) {
        if (!is_skipped_folder(prefix)) {
          // A folder: O_DIRECTORY refuses anything else before it could wait.
          int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub < 0)
            return std::unexpected(AdoptError::io("reading " + path.string(), errno_text(errno)));
          detail::Fd own(sub);
          if (auto r = walk(sub, path, prefix); !r) return r;
        }
      } else if (S_ISREG(st.st_mode)) {
        // Regular files only: a FIFO, socket or device is never taken.
        EntryKind kind = classify_path(prefix);
        if (kind != EntryKind::Skip) {
          std::string rel;
          // With skip 1 and prefix {"x", "items", "a.json"} this gives "items/a.json"; with skip 0
          // it gives "x/items/a.json".
          for (std::size_t i = skip; i < prefix.size(); ++i) rel += (i > skip ? "/" : "") + prefix[i];
          // The size is the one seen now. The space plan and the start of a log's tail are worked
          // out from it later.
          entries.push_back({std::move(rel), static_cast<std::uint64_t>(st.st_size), kind, root});
        }
      }
      prefix.pop_back();
    }
    return {};
  }
};

// prefix says where the folder would lie under the data folder, so that the rules for that place
// apply. Its size becomes skip before the walk adds to it.
AdoptResult<void> walk_root(const fs::path& folder, RootKey root, std::vector<std::string> prefix,
                            std::vector<InventoryEntry>& entries) {
  auto fd = detail::open_root(folder, "reading ");
  if (!fd) return std::unexpected(fd.error());
  Walker w{root, prefix.size(), entries};
  return w.walk(fd->get(), folder, prefix);
}

}  // namespace

// Equal paths count as inside. Whole components are compared, so "/a/bc" is not inside "/a/b". The
// size test must come first, since std::equal reads as many components of a as b has.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto a = parts(inner), b = parts(outer);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

// At the top level this is a list of what to keep: a folder outside the five names is skipped.
// Further down it is a list of what to leave out. "Cache/x" therefore gives false although "Cache"
// gives true, so a caller must ask at each level from the top.
bool is_skipped_folder(const std::vector<std::string>& c) {
  std::size_t n = c.size();
  if (n == 0) return false;
  const std::string& c1 = c[0];
  if (n == 1)
    return c1 != "logs" && c1 != "tracks" && c1 != "plugins" && c1 != "training" &&
           c1 != "adapters";
  if (c1 == "training" && (starts_with(c[1], "probe-") || starts_with(c[1], "pulldown-"))) return true;
  if (c1 == "adapters" && (c[1] == "engine-root" || c[1] == ".removing" || c[1] == ".staging"))
    return true;
  // Matches "plugins/a/b.staging" and what lies below it, but not "plugins/b.staging", which is
  // one level too high.
  if (c1 == "plugins" && n >= 3 && ends_with(c[2], ".staging")) return true;
  if (c1 == "tracks" && n >= 4 && c[2] == "stems" && c[3] == ".staging") return true;
  return false;
}

// The order of the tests matters: temporary names and files under skipped folders are ruled out
// first, so the rules for each top folder can end in a broad Copy or Link.
EntryKind classify_path(const std::vector<std::string>& c) {
  std::size_t n = c.size();
  if (n == 0) return EntryKind::Skip;
  const std::string& last = c.back();
  if (ends_with(last, ".tmp") || ends_with(last, ".part")) return EntryKind::Skip;
  // Stops short of the full path, since the last component is the entry itself; judged as a
  // folder, "install-id" would be skipped. For tracks/t1/stems/.staging/a.wav the prefix of length
  // 4 matches.
  for (std::size_t i = 1; i < n; ++i)
    if (is_skipped_folder(std::vector<std::string>(c.begin(), c.begin() + static_cast<long>(i))))
      return EntryKind::Skip;
  if (n == 1) {
    static constexpr std::string_view kDocs[] = {
        "install-id",          "Local State",          "stem-jobs.json",
        "local-model.json",    "perf-settings.json",   "processor-jobs.json",
        "model-licenses.json", "engine-compute.json",  "renderer-prefs.json",
        "engine-defaults.json", "storage-location.json", "generation-queue.json"};
    for (auto d : kDocs)
      if (last == d) return EntryKind::Copy;
    if ((starts_with(last, "cloud-provider") && ends_with(last, ".json")) ||
        (starts_with(last, "cloud-models-") && ends_with(last, ".json")) ||
        starts_with(last, "diag-") || ends_with(last, ".corrupt"))
      return EntryKind::Copy;
    return EntryKind::Skip;
  }
  const std::string& c1 = c[0];
  if (c1 == "logs") return n == 2 && ends_with(last, ".log") ? EntryKind::Tail : EntryKind::Skip;
  if (c1 == "tracks") {
    if (n == 2) return ends_with(last, ".wav") ? EntryKind::Link : EntryKind::Copy;
    // Stands before the two Link rules, so audio in a folder such as ".t1.deleting" is copied
    // rather than linked.
    if (starts_with(c[1], ".") && ends_with(c[1], ".deleting")) return EntryKind::Copy;
    if (n == 3 && (last == "audio.wav" || last == "preview.wav")) return EntryKind::Link;
    if (n == 5 && c[2] == "stems" && ends_with(last, ".wav")) return EntryKind::Link;
    return EntryKind::Copy;
  }
  // Depth decides here and for plugins: "training/a.json" is copied and "training/run/a.bin" is
  // linked, while a plugin file is linked only from the fourth component on.
  if (c1 == "training") return n == 2 ? EntryKind::Copy : EntryKind::Link;
  if (c1 == "plugins") return n <= 3 ? EntryKind::Copy : EntryKind::Link;
  if (c1 == "adapters") {
    if (n == 4 && c[1] == "items") return ends_with(last, ".json") ? EntryKind::Copy : EntryKind::Link;
    return EntryKind::Copy;
  }
  return EntryKind::Skip;
}

// A pending move stops the job, then the override wins, then dataPath, then the profile itself.
// The settings file is read even when an override is given, so a pending move is reported in that
// case too.
AdoptResult<fs::path> resolve_classic_data_dir(const fs::path& profile,
                                               const std::optional<std::string>& override_text) {
  fs::path def = fs::absolute(profile);
  fs::path loc = profile / "storage-location.json";
  struct stat st {};
  bool has_loc = ::lstat(loc.c_str(), &st) == 0;
  std::optional<std::string> data_path, pending;
  if (has_loc) {
    auto text = detail::read_whole(loc);
    if (!text) return std::unexpected(AdoptError::storage_unavailable("storage location settings are unavailable"));
    auto v = json::parse(*text);
    if (!v || !v->is_object())
      return std::unexpected(AdoptError::storage_unavailable("storage location settings are unavailable"));
    const json::Value* d = v->find("dataPath");
    const json::Value* p = v->find("pendingDataPath");
    // A dataPath that is missing, empty or not text counts as unset. A pendingDataPath of the
    // wrong type is an error instead, because a move can't be ruled out then.
    if (d && d->is_string() && !d->as_string().empty()) data_path = d->as_string();
    if (p && p->is_string() && !p->as_string().empty()) pending = p->as_string();
    if (p && !p->is_null() && !p->is_string())
      return std::unexpected(AdoptError::storage_unavailable("storage location settings are unavailable"));
  }
  if (pending) return std::unexpected(AdoptError::storage_move_pending(*pending));
  if (override_text && !override_text->empty()) return fs::path(*override_text);
  if (data_path) return fs::path(*data_path);
  return def;
}

AdoptResult<Inventory> inventory_adopt_roots(const fs::path& profile, AdoptHost& host) {
  Inventory inv;
  inv.profile = profile;
  auto data = resolve_classic_data_dir(profile, host.data_dir_override());
  if (!data) return std::unexpected(data.error());
  inv.data = *data;
  if (auto r = walk_root(profile, RootKey::P, {}, inv.entries); !r) return std::unexpected(r.error());
  // When both are the same folder, a second walk would list each file twice.
  bool separate = !same_path(inv.data, fs::absolute(profile));
  if (separate) {
    struct stat st {};
    if (::stat(inv.data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(AdoptError::reconnect(inv.data));
    if (auto r = walk_root(inv.data, RootKey::H, {}, inv.entries); !r)
      return std::unexpected(r.error());
  }
  for (const auto& fam : kFamilies) {
    auto text = host.env_text(std::string(fam.env));
    if (!text || text->empty()) continue;
    fs::path folder(*text);
    // An override that names the usual place is already covered by the walks above.
    if (same_path(folder, inv.data / fam.name)) continue;
    // Tested both ways round, since a shared part would put the same file under two roots. It
    // comes before the lstat, so an overlap is an error even when the folder doesn't exist.
    if (path_inside(folder, profile) || path_inside(profile, folder) ||
        path_inside(folder, inv.data) || path_inside(inv.data, folder))
      return std::unexpected(AdoptError::overlap(std::string(fam.env), folder));
    for (const auto& o : inv.overrides)
      if (path_inside(folder, o.folder) || path_inside(o.folder, folder))
        return std::unexpected(AdoptError::overlap(std::string(fam.env), folder));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return std::unexpected(AdoptError::symbolic_link(folder));
    if (!S_ISDIR(st.st_mode)) continue;
    inv.overrides.push_back({fam.root, folder});
  }
  for (const auto& o : inv.overrides) {
    // Not null here, as o.root was taken from kFamilies. The family's name goes in as the prefix,
    // so files classify as if the folder still lay in the data folder.
    const Family* fam = family_of(o.root);
    if (auto r = walk_root(o.folder, o.root, {std::string(fam->name)}, inv.entries); !r)
      return std::unexpected(r.error());
  }
  return inv;
}

// A Link entry adds nothing, as it is expected to share its data with the source. A Tail entry
// counts for at most kTailBytes.
std::uint64_t bytes_needed_for_root(const Inventory& inv, RootKey root) {
  std::uint64_t sum = 0;
  for (const auto& e : inv.entries) {
    if (e.root != root) continue;
    if (e.kind == EntryKind::Copy) sum += e.size;
    if (e.kind == EntryKind::Tail) sum += std::min<std::uint64_t>(e.size, kTailBytes);
  }
  return sum;
}

std::vector<RootKey> roots_present(const Inventory& inv) {
  std::vector<RootKey> out{RootKey::P};
  if (!same_path(inv.data, fs::absolute(inv.profile))) out.push_back(RootKey::H);
  for (const auto& o : inv.overrides) out.push_back(o.root);
  return out;
}

fs::path root_folder(const Inventory& inv, RootKey root) {
  if (root == RootKey::P) return inv.profile;
  if (root == RootKey::H) return inv.data;
  for (const auto& o : inv.overrides)
    if (o.root == root) return o.folder;
  return inv.profile;
}

}  // namespace vorel::adopt
