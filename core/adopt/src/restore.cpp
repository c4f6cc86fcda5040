/*
 * Puts a sealed adoption backup back into the live folders, finishes a restore that was cut short,
 * and later lists, measures and deletes what was left behind. A restore loads the backup and
 * checks the locks, makes the set-aside folders with a list in each, writes a journal into the
 * profile, and only then moves live files aside and brings the backup's files in. The journal is
 * the state both entry points share: while it exists a restore is pending, and resume_restore
 * rebuilds the same folders from its stamp and runs the same put-back pass. The marker and then
 * the journal go last, after the volumes are synced.
 */
#include "vorel/adopt/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "beneath.hpp"
#include "files.hpp"
#include "vorel/adopt/inventory.hpp"
#include "vorel/adopt/job.hpp"
#include "vorel/json/codec.hpp"

namespace vorel::adopt {

using detail::errno_text;

namespace {

// Ties a root to the folder its live files move into; a file keeps the same relative path below
// that folder.
struct Aside {
  RootKey root;
  fs::path folder;
};

// The set-aside folders of a restore with `stamp`, in order: P, H, overrides.
AdoptResult<std::vector<Aside>> set_aside_plan(const Manifest& m, const std::string& stamp) {
  std::vector<Aside> out;
  auto p = detail::parent_folder(m.roots.p);
  if (!p) return std::unexpected(p.error());
  // P always gets a folder and always comes first. aside_for falls back to this entry, and
  // resume_restore reads the stamp from its name.
  out.push_back({RootKey::P, *p / ("shell-pre-restore-" + stamp)});
  // H gets its own folder only when the backup has a separate heavy part. Otherwise aside_for
  // sends H records to P's folder.
  if (m.roots.heavy_backup) {
    auto h = detail::parent_folder(m.roots.h);
    if (!h) return std::unexpected(h.error());
    out.push_back({RootKey::H, *h / ("vorel-pre-restore-" + stamp)});
  }
  if (m.roots.overrides)
    for (const auto& o : *m.roots.overrides) {
      auto op = detail::parent_folder(o.path);
      if (!op) return std::unexpected(op.error());
      const Family* fam = family_of(o.root);
      // The family name keeps override folders apart when they share a parent folder and a stamp,
      // for example vorel-pre-restore-20250312T101640-tracks.
      out.push_back({o.root, *op / ("vorel-pre-restore-" + stamp + "-" +
                                     std::string(fam ? fam->name : "override"))});
    }
  return out;
}

// Needs a non-empty list, which set_aside_plan guarantees by adding P before anything else.
const fs::path& aside_for(const std::vector<Aside>& asides, RootKey root) {
  for (const auto& a : asides)
    if (a.root == root) return a.folder;
  return asides.front().folder;
}

// Best effort: a folder that cannot be opened is passed over, and the result of syncfs is not
// reported. The sync covers the whole file system that holds the folder.
void sync_volume_of(const fs::path& folder) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Whether a linked record's live file must be set aside: it exists and is
// not the file the backup links to.
AdoptResult<bool> link_replaced(const Manifest& m, const FileRecord& r, AdoptHost& host) {
  fs::path root = record_source_root(m.roots, r.root);
  auto exists = detail::exists_beneath(root, r.rel);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  auto id = detail::identity_beneath(root, r.rel, host);
  // A file whose identity cannot be read, or a record without one, counts as replaced, so the live
  // file is kept aside rather than taken for the backup's own.
  return !(id && r.file_id && *id == *r.file_id);
}

// Puts every record back. With `resume`, a live copy already equal to its
// record is left where it is.
AdoptResult<void> put_back(const Manifest& m, const std::vector<Aside>& asides, AdoptHost& host,
                           bool resume) {
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileRecord& r = m.files[i];
    // Announced before the record is touched, so a host that stops here leaves record i as it was.
    host.step_reached(AdoptStep::RestoreRecord, i);
    fs::path live_root = record_source_root(m.roots, r.root);
    fs::path backup_root = record_backup_root(m.roots, r.root);
    fs::path live = join_rel(live_root, r.rel);
    const fs::path& aside = aside_for(asides, r.root);
    if (r.mode == CopyMode::Link) {
      auto replaced = link_replaced(m, r, host);
      if (!replaced) return std::unexpected(replaced.error());
      auto exists = detail::exists_beneath(live_root, r.rel);
      if (!exists) return std::unexpected(exists.error());
      // The live name still leads to the file the backup links to, so there is nothing to move.
      // This also lets a resumed run pass over links it has already made.
      if (*exists && !*replaced) continue;
      if (*exists)
        if (auto mv = detail::rename_beneath(live_root, r.rel, aside, r.rel); !mv)
          return std::unexpected(mv.error());
      // A hard link needs both names on one file system. When linking fails, the bytes are copied
      // instead.
      if (detail::link_beneath(backup_root, r.rel, live_root, r.rel, host)) continue;
      auto c = detail::copy_file_hashed(backup_root, r.rel, live_root, r.rel, 0, host);
      if (!c) return std::unexpected(c.error());
      continue;
    }
    auto exists = detail::exists_beneath(live_root, r.rel);
    if (!exists) return std::unexpected(exists.error());
    // On resume, a matching file may be one the stopped run already restored. Moving it aside
    // would put the restored copy where the user's own file was kept. A first run skips this test
    // and moves even equal files, as the lists were written before.
    if (*exists && resume) {
      auto d = detail::hash_beneath(live_root, r.rel);
      if (d && r.sha256 && d->hex == *r.sha256) continue;
    }
    // If the stopped run had moved the file but not yet copied its replacement, nothing is live
    // here and only the copy remains to be done.
    if (*exists)
      if (auto mv = detail::rename_beneath(live_root, r.rel, aside, r.rel); !mv)
        return std::unexpected(mv.error());
    auto c = detail::copy_file_hashed(backup_root, r.rel, live_root, r.rel, 0, host);
    if (!c) return std::unexpected(c.error());
    // The copy is hashed as it is written and must equal the record. A record with no hash is
    // refused as a mismatch, and the journal then stays, so the restore is still pending.
    if (!r.sha256 || c->sha256 != *r.sha256) return std::unexpected(AdoptError::mismatch(live));
  }
  return {};
}

// The order matters: restored files reach the disk before the marker goes, and the marker's
// removal is synced before the journal goes. A stop at any point before the last removal leaves
// the journal, so the restore can be resumed.
AdoptResult<void> finish(const Manifest& m, const fs::path& profile, AdoptHost& host) {
  sync_volume_of(m.roots.p);
  sync_volume_of(m.roots.h);
  if (m.roots.overrides)
    for (const auto& o : *m.roots.overrides) sync_volume_of(o.path);
  if (auto r = detail::remove_beneath(profile, kMarkerName); !r) return r;
  sync_volume_of(profile);
  host.step_reached(AdoptStep::MarkerRemoved, 0);
  if (auto r = detail::remove_beneath(profile, kJournalName); !r) return r;
  sync_volume_of(profile);
  return {};
}

// Only a lock known to be held refuses the restore; every other probe state lets it go on.
AdoptResult<void> restore_lock_checks(const fs::path& profile, AdoptHost& host) {
  if (auto p = host.classic_running(profile); p.state == LockProbe::State::Held)
    return std::unexpected(AdoptError::classic_running(p.text));
  if (auto p = host.profile_in_use(profile); p.state == LockProbe::State::Held)
    return std::unexpected(AdoptError::profile_in_use(p.text));
  return {};
}

}  // namespace

AdoptResult<std::vector<fs::path>> restore_adopt_backup(const fs::path& backup,
                                                        const fs::path& profile,
                                                        Clock::time_point now, AdoptHost& host) {
  // Loaded ahead of the lock checks so that a bad manifest is reported first. The value is not
  // used again, because load_and_check_backup returns the manifest that the restore works from.
  auto first = load_adopt_manifest(backup, profile);
  if (!first) return std::unexpected(first.error());
  if (auto r = restore_lock_checks(profile, host); !r) return std::unexpected(r.error());
  auto m = load_and_check_backup(backup, profile, host);
  if (!m) return std::unexpected(m.error());
  auto asides = set_aside_plan(*m, folder_stamp(now));
  if (!asides) return std::unexpected(asides.error());
  // Which files each list names, before any folder is made.
  std::vector<std::vector<std::string>> names(asides->size());
  for (std::size_t i = 0; i < asides->size(); ++i)
    names[i] = copied_files_of_root(m->files, (*asides)[i].root);
  for (const auto& r : m->files) {
    if (r.mode != CopyMode::Link) continue;
    auto replaced = link_replaced(*m, r, host);
    if (!replaced) return std::unexpected(replaced.error());
    if (!*replaced) continue;
    // Index 0 is P's folder, the same fallback as in aside_for, so a file is listed in the folder
    // that put_back will move it to.
    std::size_t at = 0;
    for (std::size_t i = 0; i < asides->size(); ++i)
      if ((*asides)[i].root == r.root) {
        at = i;
        break;
      }
    names[at].push_back(r.rel);
  }
  for (std::size_t i = 0; i < asides->size(); ++i) {
    const fs::path& folder = (*asides)[i].folder;
    // An existing folder is an error, so two restores within one second cannot share a set-aside
    // folder. Mode 0700 keeps the contents to the owner.
    if (::mkdir(folder.c_str(), 0700) != 0)
      return std::unexpected(AdoptError::io("creating " + folder.string(), errno_text(errno)));
    RestoreList list{1, names[i]};
    if (auto w = write_adopt_file(folder / kRestoreListName, json::to_indented_json(list, 2)); !w)
      return std::unexpected(w.error());
  }
  host.step_reached(AdoptStep::ListsWritten, 0);
  // Written after every list and before the first move. A stop before this point has moved no live
  // file; a stop after it is picked up by resume_restore, which does not write the lists again.
  RestoreJournal journal{1, backup.string(), {}};
  for (const auto& a : *asides) journal.set_aside.push_back(a.folder.string());
  if (auto w = write_adopt_file(profile / kJournalName, json::to_indented_json(journal, 2)); !w)
    return std::unexpected(w.error());
  host.step_reached(AdoptStep::JournalWritten, 0);
  if (auto r = put_back(*m, *asides, host, false); !r) return std::unexpected(r.error());
  if (auto r = finish(*m, profile, host); !r) return std::unexpected(r.error());
  std::vector<fs::path> out;
  for (const auto& a : *asides) out.push_back(a.folder);
  return out;
}

// Uses lstat, so a symbolic link under the journal's name counts as pending even if its target is
// gone.
bool restore_pending(const fs::path& profile) {
  struct stat st {};
  return ::lstat((profile / kJournalName).c_str(), &st) == 0;
}

// Gives an empty optional when no restore is pending, and the backup's path once a pending one is
// finished. The locks and the backup are checked again, since either may have changed since the
// stop.
AdoptResult<std::optional<fs::path>> resume_restore(const fs::path& profile, AdoptHost& host) {
  if (!restore_pending(profile)) return std::optional<fs::path>{};
  fs::path file = profile / kJournalName;
  auto text = detail::read_whole(file);
  if (!text) return std::unexpected(AdoptError::io("reading " + file.string(), text.error().message));
  auto journal = json::from_json_text<RestoreJournal>(*text);
  if (!journal)
    return std::unexpected(AdoptError::damaged(profile, "unreadable restore journal (" +
                                                            journal.error().text() + ")"));
  fs::path backup = journal->backup;
  auto first = load_adopt_manifest(backup, profile);
  if (!first) return std::unexpected(first.error());
  if (auto r = restore_lock_checks(profile, host); !r) return std::unexpected(r.error());
  auto m = load_and_check_backup(backup, profile, host);
  if (!m) return std::unexpected(m.error());
  // The journal's folders must be the set-aside folders of one stamp.
  std::string name = journal->set_aside.empty()
                         ? std::string()
                         : fs::path(journal->set_aside.front()).filename().string();
  // Both fixed prefixes have 18 characters and a stamp has 15, hence 33. The prefix itself is
  // tested by the path comparison below.
  std::string stamp = name.size() == 33 ? name.substr(18) : std::string();
  auto asides = is_stamp(stamp) ? set_aside_plan(*m, stamp)
                                : AdoptResult<std::vector<Aside>>(std::unexpected(AdoptError{}));
  // The journal's paths are only compared, in order, with folders worked out from the manifest.
  // put_back gets the computed ones, so an edited journal cannot choose where files are moved.
  bool matches = asides && asides->size() == journal->set_aside.size();
  for (std::size_t i = 0; matches && i < asides->size(); ++i)
    matches = same_path((*asides)[i].folder, journal->set_aside[i]);
  if (!matches)
    return std::unexpected(AdoptError::damaged(
        profile, "the list names a path outside its folders: " +
                     (journal->set_aside.empty() ? std::string() : journal->set_aside.front())));
  if (auto r = put_back(*m, *asides, host, true); !r) return std::unexpected(r.error());
  if (auto r = finish(*m, profile, host); !r) return std::unexpected(r.error());
  return std::optional<fs::path>(backup);
}

std::expected<fs::path, std::string> find_usable_backup(const fs::path& profile) {
  auto marker = read_marker_file(profile);
  struct stat st {};
  // Checks that the marker names an existing folder, but does not open the manifest inside it.
  if (!marker || !marker->backup || ::stat(marker->backup->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("There is no backup to use."));
  return fs::path(*marker->backup);
}

AdoptResult<BackupSizes> backup_sizes(const fs::path& backup, const fs::path& profile) {
  auto m = load_adopt_manifest(backup, profile);
  if (!m) return std::unexpected(m.error());
  BackupSizes s;
  // The sums come from the sizes recorded in the manifest, without looking at the files on disk.
  for (const auto& f : m->files) (f.mode == CopyMode::Copy ? s.copied : s.linked) += f.bytes;
  return s;
}

namespace {

// The stamp of a set-aside folder name, or empty when the name is not one.
std::string set_aside_stamp(std::string_view name) {
  std::string_view stamp;
  if (name.size() == 33 && name.starts_with("shell-pre-restore-"))
    stamp = name.substr(18);
  else if (name.starts_with("vorel-pre-restore-") && name.size() >= 33) {
    // The size test above makes both cuts valid: 15 characters of stamp from 18, then whatever
    // follows from 33, which is empty for H's folder.
    stamp = name.substr(18, 15);
    std::string_view rest = name.substr(33);
    if (!(rest.empty() || rest == "-tracks" || rest == "-plugins" || rest == "-adapters")) return {};
  }
  return is_stamp(stamp) ? std::string(stamp) : std::string();
}

}  // namespace

// Set-aside folders lie beside the roots, so this gathers each root it can learn of from the
// profile, the marker's backup and the environment, then scans their parents. Sources that cannot
// be read are left out without an error.
std::vector<fs::path> list_set_aside_folders(const fs::path& profile, AdoptHost& host) {
  std::vector<fs::path> candidates{profile};
  if (auto d = resolve_classic_data_dir(profile, host.data_dir_override())) candidates.push_back(*d);
  if (auto marker = read_marker_file(profile); marker && marker->backup)
    if (auto m = load_adopt_manifest(*marker->backup, profile)) {
      candidates.emplace_back(m->roots.h);
      if (m->roots.overrides)
        for (const auto& o : *m->roots.overrides) candidates.emplace_back(o.path);
    }
  for (const auto& fam : kFamilies)
    if (auto v = host.env_text(std::string(fam.env)); v && !v->empty()) candidates.emplace_back(*v);
  std::vector<fs::path> parents;
  for (const auto& c : candidates) {
    auto p = detail::parent_folder(c);
    if (!p) continue;
    bool seen = false;
    for (const auto& q : parents) seen = seen || same_path(q, *p);
    if (!seen) parents.push_back(*p);
  }
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& parent : parents) {
    DIR* d = ::opendir(parent.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      std::string stamp = set_aside_stamp(name);
      if (stamp.empty()) continue;
      struct stat st {};
      // A symbolic link with a fitting name is not taken for a set-aside folder.
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        continue;
      struct stat ls {};
      // Without its list a folder cannot be cleared by delete_set_aside_files, so it is not
      // offered.
      if (::stat((parent / name / kRestoreListName).c_str(), &ls) != 0 || !S_ISREG(ls.st_mode))
        continue;
      found.emplace_back(stamp, parent / name);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Stamps have a fixed width with the largest unit first, so comparing them as text puts the
    // newest restore first.
    if (a.first != b.first) return a.first > b.first;
    return b.second < a.second;
  });
  std::vector<fs::path> out;
  // Equal folders reached through two parents sort by path within one stamp; neighbours that are
  // the same path are reported once.
  for (const auto& [stamp, path] : found)
    if (out.empty() || !same_path(out.back(), path)) out.push_back(path);
  return out;
}

// Adds up file lengths, so a hard-linked file counts in full although its bytes may be shared.
// Entries that cannot be read add nothing, and symbolic links are neither followed nor counted.
std::uint64_t dir_size_recursive(const fs::path& folder) {
  std::uint64_t total = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode))
      total += dir_size_recursive(folder / name);
    else if (S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

// Removes only what the list names, so files added later survive and keep the folder in place; the
// result is then false.
AdoptResult<bool> delete_set_aside_files(const fs::path& folder) {
  auto list = read_restore_list(folder);
  if (!list) return std::unexpected(list.error());
  for (const auto& name : list->files)
    if (auto r = detail::remove_beneath(folder, name); !r) return std::unexpected(r.error());
  // The list goes after the files it names. If a removal fails earlier, the folder still has its
  // list and list_set_aside_folders still reports it.
  if (auto r = detail::remove_beneath(folder, kRestoreListName); !r) return std::unexpected(r.error());
  return detail::remove_emptied_folders(folder, list->files);
}

AdoptResult<std::optional<fs::path>> delete_sealed_backup(const fs::path& backup,
                                                          const fs::path& profile) {
  // The manifest must load, seal included, before anything is removed; the removal itself is
  // shared with interrupted backups.
  auto m = load_adopt_manifest(backup, profile);
  if (!m) return std::unexpected(m.error());
  return discard_interrupted_backup(backup, profile);
}

}  // namespace vorel::adopt
