/*
 * Reads and checks the JSON records of an adoption, writes the manifest and the marker, and tells
 * what state a profile is in. Writing goes through write_adopt_file, which replaces a file in one
 * step. A sealed backup is read through load_adopt_manifest, which tests the seal and holds each
 * path against the folders the backup may use. The path helpers turn a record's root and relative
 * name into its source and backup places, and read_marker joins these parts into one answer.
 */
#include "vorel/adopt/records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "beneath.hpp"
#include "files.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::adopt {

using detail::errno_text;
using detail::Fd;

// Null when no family has this root; check_list_paths uses that to refuse an override.
const Family* family_of(RootKey root) {
  for (const auto& f : kFamilies)
    if (f.root == root) return &f;
  return nullptr;
}

namespace {

std::tm utc_tm(Clock::time_point t, long long& millis) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000;
  millis = ms % 1000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1500 ms gives -1 s
  // and -500 ms, which becomes -2 s and 500 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm;
}

// True for an empty text, so is_stamp fixes the lengths itself.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Doesn't normalise: ".." stays in the result, where is_absolute_normal can find it, and "/a/../b"
// is not the same as "/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s.size() > 1 && s.find_first_not_of('/') == std::string::npos) s = "/";
    out.push_back(std::move(s));
  }
  return out;
}

AdoptError outside(const fs::path& folder, const std::string& text) {
  return AdoptError::damaged(folder, "the list names a path outside its folders: " + text);
}

// A ".." is refused because check_list_paths works out the backup folders with parent_path, which
// goes by the text alone. A NUL is refused because system calls would end the path there.
bool is_absolute_normal(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  fs::path p(text);
  if (!p.is_absolute()) return false;
  for (const auto& c : components(p))
    if (c == "..") return false;
  return true;
}

}  // namespace

std::string rfc3339_utc_millis(Clock::time_point t) {
  long long ms = 0;
  std::tm tm = utc_tm(t, ms);
  // Room for any int the fields could hold, so that the compiler can see
  // that nothing is cut; a real time takes 24 characters.
  char buf[96];
  // tm counts years from 1900 and months from 0, hence the additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Gives the 15 characters is_stamp asks for. Two jobs begun in the same second get the same name,
// and the second then fails in make_folder.
std::string folder_stamp(Clock::time_point t) {
  long long ms = 0;
  std::tm tm = utc_tm(t, ms);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

bool is_stamp(std::string_view s) {
  return s.size() == 15 && all_digits(s.substr(0, 8)) && s[8] == 'T' && all_digits(s.substr(9));
}

// "shell-adopt-" has 12 characters and the stamp 15, which makes 27. The "vorel-adopt-" folders
// don't pass, so only main backup folders are recognised.
bool is_adopt_folder_name(std::string_view name) {
  return name.size() == 27 && name.starts_with("shell-adopt-") && is_stamp(name.substr(12));
}

std::string manifest_text(const Manifest& m) {
  // An empty list of overrides is written as if it were unset, so both forms give the same text
  // and the same seal.
  if (m.roots.overrides && m.roots.overrides->empty()) {
    Manifest copy = m;
    copy.roots.overrides.reset();
    return json::to_indented_json(copy, 2);
  }
  return json::to_indented_json(m, 2);
}

// A digest can't cover itself, so the seal is left out of the text it is taken from. Loading
// builds this text again from the parsed manifest, so a change to field order, indent or number
// format would make the seals of existing backups fail.
std::string manifest_seal(const Manifest& m) {
  Manifest copy = m;
  copy.sealed.reset();
  return storage::sha256_hex(manifest_text(copy));
}

// Compares the text by components and doesn't touch the disk: "/a//b/" equals "/a/b", but a link
// doesn't equal its target and a relative path doesn't equal its absolute form. Callers use
// fs::absolute where that matters.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Refuses names that could lead out of a base folder, such as "/x" or "a/../../x", and also
// "a/./b", which is a second spelling of "a/b".
bool is_safe_rel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (const auto& piece : detail::split_rel(rel))
    if (piece.empty() || piece == "." || piece == "..") return false;
  return true;
}

// Holds the list against the names begin_adopt would have given for this folder and profile, so
// that a changed or foreign list can't send a read or a removal elsewhere. The stamp in the
// folder's own name is the anchor: the other backup folders must carry the same one.
AdoptResult<void> check_list_paths(const Manifest& m, const fs::path& folder,
                                   const fs::path& profile) {
  const Roots& r = m.roots;
  std::string name = components(folder).empty() ? "" : components(folder).back();
  if (!is_adopt_folder_name(name)) return std::unexpected(outside(folder, folder.string()));
  std::string stamp = name.substr(12);
  if (!same_path(r.p, profile)) return std::unexpected(outside(folder, r.p));
  if (!same_path(r.backup, folder)) return std::unexpected(outside(folder, r.backup));
  if (!is_absolute_normal(r.h)) return std::unexpected(outside(folder, r.h));
  if (r.heavy_backup) {
    // A heavy backup belongs only to a data folder that is not the profile, and it must lie right
    // beside that data folder.
    if (same_path(r.h, r.p) ||
        !same_path(*r.heavy_backup, fs::path(r.h).parent_path() / ("vorel-adopt-" + stamp)))
      return std::unexpected(outside(folder, *r.heavy_backup));
  }
  if (r.overrides) {
    for (const auto& o : *r.overrides) {
      const Family* fam = family_of(o.root);
      if (!fam || o.env != fam->env || !is_absolute_normal(o.path))
        return std::unexpected(outside(folder, o.path));
      // With stamp S and family name F, an override at /x/y must have its backup at
      // /x/vorel-adopt-S-F.
      fs::path want = fs::path(o.path).parent_path() /
                      ("vorel-adopt-" + stamp + "-" + std::string(fam->name));
      if (!same_path(o.backup, want)) return std::unexpected(outside(folder, o.backup));
    }
  }
  for (const auto& f : m.files) {
    if (!is_safe_rel(f.rel)) return std::unexpected(outside(folder, f.rel));
    // With a separate data folder but no heavy backup, record_backup_root would fall back to the
    // main backup, so such a record is refused.
    if (f.root == RootKey::H && !r.heavy_backup && !same_path(r.h, r.p))
      return std::unexpected(outside(folder, f.rel));
  }
  return {};
}

// Checks the form, the version and the roots, but neither the seal nor the paths, so it can also
// read a plan or an unsealed manifest.
AdoptResult<Manifest> read_manifest_file(const fs::path& file) {
  auto text = detail::read_whole(file);
  if (!text) return std::unexpected(AdoptError::io("reading " + file.string(), text.error().message));
  auto m = json::from_json_text<Manifest>(*text);
  if (!m) return std::unexpected(AdoptError::damaged(file, "unreadable manifest (" + m.error().text() + ")"));
  if (m->version != 1)
    return std::unexpected(AdoptError::damaged(file, "manifest version " + std::to_string(m->version)));
  // A root without an entry in overrides would make the lookup functions fall back to the profile
  // and the main backup, so it is refused here.
  for (const auto& f : m->files) {
    if (f.root == RootKey::P || f.root == RootKey::H) continue;
    bool found = false;
    if (m->roots.overrides)
      for (const auto& o : *m->roots.overrides) found = found || o.root == f.root;
    if (!found) return std::unexpected(AdoptError::damaged(file, f.rel + " names no folder"));
  }
  return std::move(*m);
}

// Succeeds only for a manifest that matches its seal and belongs to this folder and profile. The
// files it lists are not read; load_and_check_backup does that.
AdoptResult<Manifest> load_adopt_manifest(const fs::path& folder, const fs::path& profile) {
  auto m = read_manifest_file(folder / kManifestName);
  if (!m) return m;
  if (!m->sealed) return std::unexpected(AdoptError::damaged(folder, "the backup was never sealed"));
  if (manifest_seal(*m) != *m->sealed)
    return std::unexpected(AdoptError::damaged(folder, "the manifest does not match its seal"));
  if (!same_path(m->roots.backup, folder))
    return std::unexpected(AdoptError::damaged(folder, "the manifest names another folder"));
  if (auto ok = check_list_paths(*m, folder, profile); !ok) return std::unexpected(ok.error());
  return m;
}

fs::path record_source_root(const Roots& roots, RootKey root) {
  if (root == RootKey::H) return roots.h;
  if (roots.overrides)
    for (const auto& o : *roots.overrides)
      if (o.root == root) return o.path;
  return roots.p;
}

// H without a heavy backup, or a root found in no override, ends at the main backup folder.
fs::path record_backup_root(const Roots& roots, RootKey root) {
  if (root == RootKey::H && roots.heavy_backup) return *roots.heavy_backup;
  if (roots.overrides)
    for (const auto& o : *roots.overrides)
      if (o.root == root) return o.backup;
  return roots.backup;
}

fs::path join_rel(const fs::path& base, std::string_view rel) {
  fs::path out = base;
  for (const auto& piece : detail::split_rel(rel)) out /= piece;
  return out;
}

fs::path record_source_path(const Roots& roots, const FileRecord& r) {
  return join_rel(record_source_root(roots, r.root), r.rel);
}
fs::path record_backup_path(const Roots& roots, const FileRecord& r) {
  return join_rel(record_backup_root(roots, r.root), r.rel);
}

// A file that could not be linked and was copied instead is included, since the mode in the record
// decides.
std::vector<std::string> copied_files_of_root(const std::vector<FileRecord>& files, RootKey root) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.root == root && f.mode == CopyMode::Copy) out.push_back(f.rel);
  return out;
}

// The bytes go to a ".tmp" file beside the target, are flushed and then renamed over it, so a
// reader finds the old content or the new and never a part. On failure the temporary file is
// removed and the old file stays. The parent folder must exist.
AdoptResult<void> write_adopt_file(const fs::path& path, std::string_view bytes) {
  auto fail = [&](int err) {
    return std::unexpected(AdoptError::io("writing " + path.string(), errno_text(err)));
  };
  fs::path dir = path.parent_path();
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(errno);
  // The calls below work through this descriptor, so the temporary file and the final name stay in
  // one folder even if its path changes meanwhile.
  Fd dir_fd(dfd);
  std::string name = path.filename().string();
  // A file of this name left by a stopped write is removed first; otherwise O_EXCL would fail on
  // it.
  std::string tmp = name + ".tmp";
  ::unlinkat(dfd, tmp.c_str(), 0);
  // O_EXCL: a file made here and now, never an entry that was there.
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  Fd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO is used for it. A short write is no failure: the loop
      // goes on with the rest.
      int err = n < 0 ? errno : EIO;
      ::unlinkat(dfd, tmp.c_str(), 0);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The flush must come before the rename; the other way round, a power cut could leave the final
  // name on a file whose content never reached the disk.
  if (::fsync(fd) != 0 || ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail(err);
  }
  // The rename changes the folder and not the file, so the folder is flushed as well.
  file.reset();
  ::fsync(dfd);
  return {};
}

AdoptResult<void> write_adopt_manifest(const Manifest& m, const fs::path& path) {
  return write_adopt_file(path, manifest_text(m));
}

// A missing file, bad JSON and another version all give nullopt, so read_marker treats each of
// them as no marker.
std::optional<Marker> read_marker_file(const fs::path& profile) {
  auto text = detail::read_whole(profile / kMarkerName);
  if (!text) return std::nullopt;
  auto m = json::from_json_text<Marker>(*text);
  if (!m || m->version != 1) return std::nullopt;
  return *m;
}

AdoptResult<void> write_marker_file(const fs::path& profile, const Marker& m) {
  return write_adopt_file(profile / kMarkerName, json::to_indented_json(m, 2));
}

// Takes the seal from m, so the manifest must be sealed before this is called. It ties the marker
// to that one backup.
AdoptResult<void> write_marker(const fs::path& profile, const fs::path& backup, const Manifest& m,
                               Clock::time_point t) {
  return write_marker_file(profile, Marker{1, rfc3339_utc_millis(t), backup.string(), m.sealed});
}

// The stamp has a fixed width and starts with the year, so the sorted names run from oldest to
// newest. A folder that can't be opened gives an empty list.
std::vector<std::string> list_backup_folders(const fs::path& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!is_adopt_folder_name(name)) continue;
    struct stat st {};
    // Links are not followed, so a link to a backup folder is not listed.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The first finding wins. The locks come first, since a running program could change what is read
// here; then a broken backup outranks a marker, and a marker outranks a sealed backup.
AdoptionCheck read_marker(const fs::path& profile, AdoptHost& host,
                          const std::set<fs::path>& ignore) {
  AdoptionCheck out;
  if (auto p = host.profile_in_use(profile); p.state == LockProbe::State::Held) {
    out.kind = AdoptionCheck::Kind::ProfileInUse;
    out.detail = p.text;
    return out;
  }
  if (auto p = host.classic_running(profile); p.state == LockProbe::State::Held) {
    out.kind = AdoptionCheck::Kind::ClassicRunning;
    out.detail = p.text;
    return out;
  }
  struct stat st {};
  if (::stat(profile.c_str(), &st) != 0) return out;  // Unchecked
  fs::path parent = profile.parent_path();
  // "/" has one component and no folder beside it, so there is no place to look for backups.
  if (components(profile).size() < 2 || parent.empty()) {
    out.kind = AdoptionCheck::Kind::Failed;
    out.error = AdoptError::io(profile.string(), "no parent folder");
    return out;
  }
  // Opened just to catch an error: list_backup_folders returns an empty list on failure, which
  // would look like a profile without backups.
  DIR* d = ::opendir(parent.c_str());
  if (!d) {
    out.kind = AdoptionCheck::Kind::Failed;
    out.error = AdoptError::io("reading " + parent.string(), errno_text(errno));
    return out;
  }
  ::closedir(d);
  std::vector<fs::path> sealed;
  for (const auto& name : list_backup_folders(parent)) {
    fs::path folder = parent / name;
    // Compared as paths, not with same_path, so the set must hold them spelled as the parent
    // folder joined with the name.
    if (ignore.contains(folder)) continue;
    if (load_adopt_manifest(folder, profile))
      sealed.push_back(folder);
    else
      out.broken.push_back(folder);
  }
  // A backup left by an interrupted job counts too, as it has no seal and doesn't load.
  if (!out.broken.empty()) {
    out.kind = AdoptionCheck::Kind::Broken;
    return out;
  }
  if (auto marker = read_marker_file(profile)) {
    out.kind = AdoptionCheck::Kind::Adopted;
    out.marker = *marker;
    return out;
  }
  out.kind = AdoptionCheck::Kind::NotAdopted;
  // The list is sorted, so this is the newest sealed backup. Found without a marker, it is one
  // that finish_sealed_adopt can complete.
  if (!sealed.empty()) out.sealed = sealed.back();
  return out;
}

AdoptResult<RestoreList> read_restore_list(const fs::path& folder) {
  fs::path file = folder / kRestoreListName;
  auto text = detail::read_whole(file);
  if (!text) return std::unexpected(AdoptError::io("reading " + file.string(), text.error().message));
  auto list = json::from_json_text<RestoreList>(*text);
  if (!list)
    return std::unexpected(
        AdoptError::damaged(folder, "unreadable restore list (" + list.error().text() + ")"));
  // One bad name refuses the whole list. The list may not name itself either.
  for (const auto& name : list->files)
    if (!is_safe_rel(name) || name == kRestoreListName)
      return std::unexpected(AdoptError::damaged(
          folder, "the restore list names a path outside its folder: " + name));
  return std::move(*list);
}

// A missing journal and an unreadable one look the same to the caller.
std::optional<RestoreJournal> read_journal_file(const fs::path& profile) {
  auto text = detail::read_whole(profile / kJournalName);
  if (!text) return std::nullopt;
  auto j = json::from_json_text<RestoreJournal>(*text);
  if (!j) return std::nullopt;
  return *j;
}

}  // namespace vorel::adopt
