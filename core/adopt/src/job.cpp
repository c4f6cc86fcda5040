/*
 * Runs the job that backs up a profile: it copies or links the files of an inventory into new
 * folders, checks them, seals the manifest and then writes the marker. What is on disk at any
 * moment (plan, copies, manifest, seal, marker) tells a later call how far a stopped job came.
 * finish_sealed_adopt completes a job that stopped after the seal, and discard_interrupted_backup
 * takes back one that stopped before it. check_backup serves both the running job and later
 * loading, and finds the files through the roots held in the manifest.
 */
#include "vorel/adopt/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "beneath.hpp"
#include "files.hpp"

namespace vorel::adopt {

using detail::errno_text;

namespace {

// Only a probe that says Held stops the caller. begin_adopt asks at the start and again after the
// copying, as a program may have started in between.
AdoptResult<void> lock_checks(const fs::path& profile, AdoptHost& host) {
  if (auto p = host.classic_running(profile); p.state == LockProbe::State::Held)
    return std::unexpected(AdoptError::classic_running(p.text));
  if (auto p = host.profile_in_use(profile); p.state == LockProbe::State::Held)
    return std::unexpected(AdoptError::profile_in_use(p.text));
  return {};
}

// mkdir fails when the name is taken, so a job never mixes its files with those of a folder that
// was already there.
AdoptResult<void> make_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0)
    return std::unexpected(AdoptError::io("creating " + folder.string(), errno_text(errno)));
  return {};
}

// lstat doesn't follow links, so a link to a regular file gives false.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Flushes the folder's own entries, so that a name made or removed in it lasts through a power
// cut; flushing a file alone doesn't promise that for its name.
void sync_folder(const fs::path& folder) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The main backup comes first. begin_adopt relies on this when it makes the other folders from
// index 1 on.
std::vector<fs::path> backup_folders_of(const Roots& r) {
  std::vector<fs::path> out{r.backup};
  if (r.heavy_backup) out.emplace_back(*r.heavy_backup);
  if (r.overrides)
    for (const auto& o : *r.overrides) out.emplace_back(o.backup);
  return out;
}

// Writes one record for each entry, in inventory order, and hands the list to plan only at the
// end, so a failure leaves plan.files as it was. The targets are changed along the way.
AdoptResult<void> run_backup_steps(const Inventory& inv, Manifest& plan,
                                   std::vector<BackupTarget>& targets, AdoptHost& host) {
  std::vector<FileRecord> records;
  records.reserve(inv.entries.size());
  detail::ParentCache folders;  // nothing renames folders while the files are copied
  for (std::size_t i = 0; i < inv.entries.size(); ++i) {
    const InventoryEntry& e = inv.entries[i];
    FileRecord rec{e.root, e.rel, 0, std::nullopt, CopyMode::Copy, std::nullopt, std::nullopt};
    fs::path src_root = record_source_root(plan.roots, e.root);
    fs::path dst_root = record_backup_root(plan.roots, e.root);
    fs::path source = join_rel(src_root, e.rel);
    // The host can stop the job here by returning an error, before the next file is begun.
    if (auto r = host.report_progress(i, source); !r)
      return std::unexpected(AdoptError::io("backing up " + source.string(), r.error().message));
    if (e.kind == EntryKind::Link) {
      auto id = detail::identity_beneath(src_root, e.rel, host);
      // A symbolic link ends the job. Any other failure to identify or link the file falls through
      // to the copy below, so the record then says Copy and carries a digest.
      if (!id && id.error().kind == AdoptError::Kind::SymbolicLink)
        return std::unexpected(id.error());
      if (id && detail::link_beneath(src_root, e.rel, dst_root, e.rel, host)) {
        rec.mode = CopyMode::Link;
        // This is the identity of the source, taken before the link was made. check_backup later
        // compares it with what the backup holds.
        rec.file_id = *id;
        rec.bytes = id->size;
        records.push_back(std::move(rec));
        continue;
      }
    }
    std::uint64_t offset = 0;
    // Keeps only the end of a log. Were kTailBytes 100, a log of 250 bytes would be read from 150
    // and one of 80 from 0. The size test also keeps the unsigned subtraction from wrapping.
    if (e.kind == EntryKind::Tail && e.size >= kTailBytes) offset = e.size - kTailBytes;
    auto copied = detail::copy_file_hashed(src_root, e.rel, dst_root, e.rel, offset, host, &folders);
    if (!copied) return std::unexpected(copied.error());
    // The copy's own count is used rather than e.size, because the file may have changed since the
    // walk.
    rec.bytes = copied->bytes;
    rec.sha256 = copied->sha256;
    if (e.kind == EntryKind::Tail) rec.offset = offset;
    for (auto& t : targets) {
      // plan_backup_space puts each root in one target, so the loop can stop after the first that
      // holds it.
      if (std::find(t.roots.begin(), t.roots.end(), e.root) == t.roots.end()) continue;
      // Held at 0, since more can be written than was planned, for instance when a Link entry had
      // to be copied; the unsigned value would wrap.
      t.remaining = t.remaining > rec.bytes ? t.remaining - rec.bytes : 0;
      t.since_check += rec.bytes;
      // Free space is asked for again after each recheck_every bytes, because other programs can
      // fill the volume while the job runs.
      if (t.since_check >= t.recheck_every) {
        t.since_check = 0;
        auto free = host.free_space(t.folder);
        if (!free)
          return std::unexpected(
              AdoptError::io("free space of " + t.folder.string(), free.error().message));
        // Asks for what is still to be written plus a margin of 64 MiB: with 100000000 bytes left,
        // 167108864 must be free.
        std::uint64_t needed = t.remaining + 67108864;
        if (*free < needed) return std::unexpected(AdoptError::not_enough_space(needed, *free, t.folder));
      }
      break;
    }
    records.push_back(std::move(rec));
  }
  plan.files = std::move(records);
  return {};
}

}  // namespace

// Adds up the needs of roots whose backups go to one volume; tested one by one, each could fit
// while all together do not. The parent folders are measured because the backup folders don't
// exist yet.
AdoptResult<std::vector<BackupTarget>> plan_backup_space(const Inventory& inv, const Manifest& plan,
                                                         const AdoptOptions& options,
                                                         AdoptHost& host) {
  std::vector<BackupTarget> targets;
  for (RootKey r : roots_present(inv)) {
    fs::path backup = record_backup_root(plan.roots, r);
    auto folder = detail::parent_folder(backup);
    if (!folder) return std::unexpected(folder.error());
    std::uint64_t need = bytes_needed_for_root(inv, r);
    auto vol = host.file_identity(*folder);
    BackupTarget* found = nullptr;
    for (auto& t : targets) {
      // The same path is enough to join a group, so this works even when the identity can't be
      // read. Otherwise two folders join when their volumes match.
      if (same_path(t.folder, *folder)) {
        found = &t;
        break;
      }
      if (vol) {
        auto other = host.file_identity(t.folder);
        if (other && other->volume == vol->volume) {
          found = &t;
          break;
        }
      }
    }
    // found points into targets, so it must not be used after a push_back, which may move the
    // elements. The two branches keep these apart.
    if (found) {
      found->remaining += need;
      found->roots.push_back(r);
    } else {
      targets.push_back({*folder, {r}, need, 0, options.recheck_every});
    }
  }
  for (const auto& t : targets) {
    // The need, plus the larger of a twentieth and 1 GiB, plus 64 MiB. For 40 GiB the twentieth is
    // 2 GiB, giving 42 GiB and 64 MiB; for 10 GiB the 1 GiB floor wins, giving 11 GiB and 64 MiB.
    std::uint64_t needed = t.remaining + std::max<std::uint64_t>(t.remaining / 20, 1073741824) + 67108864;
    auto free = host.free_space(t.folder);
    if (!free)
      return std::unexpected(AdoptError::io("free space of " + t.folder.string(), free.error().message));
    if (*free < needed) return std::unexpected(AdoptError::not_enough_space(needed, *free, t.folder));
  }
  return targets;
}

// No folder is made until the inventory and the space plan have passed. From then on a failure
// goes through the discard, but one that comes while the seal is being written, or after it,
// returns without it and leaves the backup where it is.
AdoptResult<AdoptOutcome> begin_adopt(const fs::path& profile, const AdoptOptions& options,
                                      AdoptHost& host) {
  if (auto r = lock_checks(profile, host); !r) return std::unexpected(r.error());
  auto inv = inventory_adopt_roots(profile, host);
  if (!inv) return std::unexpected(inv.error());
  // One stamp goes into all the folder names. check_list_paths builds the expected names from it
  // again, so a change to the names here must be made there too.
  std::string stamp = folder_stamp(options.started_at);
  auto parent = detail::parent_folder(profile);
  if (!parent) return std::unexpected(parent.error());
  // Lies beside the profile, which is where read_marker looks for backups.
  fs::path b = *parent / ("shell-adopt-" + stamp);
  Manifest plan;
  plan.created_at = rfc3339_utc_millis(options.started_at);
  plan.tauri_version = options.app_version;
  plan.roots.p = profile.string();
  plan.roots.h = inv->data.string();
  plan.roots.backup = b.string();
  // heavy_backup stays unset when the data folder is the profile; check_list_paths refuses a list
  // that sets it in that case.
  if (!same_path(inv->data, fs::absolute(profile))) {
    auto hp = detail::parent_folder(inv->data);
    if (!hp) return std::unexpected(hp.error());
    plan.roots.heavy_backup = (*hp / ("vorel-adopt-" + stamp)).string();
  }
  for (const auto& o : inv->overrides) {
    auto op = detail::parent_folder(o.folder);
    if (!op) return std::unexpected(op.error());
    const Family* fam = family_of(o.root);
    if (!plan.roots.overrides) plan.roots.overrides.emplace();
    plan.roots.overrides->push_back(
        {o.root, std::string(fam->env), o.folder.string(),
         (*op / ("vorel-adopt-" + stamp + "-" + std::string(fam->name))).string()});
  }
  // The plan names each path before any file is copied, with size 0 and no digest, so that a
  // discard knows what the job may have made.
  for (const auto& e : inv->entries)
    plan.files.push_back({e.root, e.rel, 0, std::nullopt, CopyMode::Copy, std::nullopt, std::nullopt});
  auto targets = plan_backup_space(*inv, plan, options, host);
  if (!targets) return std::unexpected(targets.error());
  if (auto r = make_folder(b); !r) return std::unexpected(r.error());

  // Kept apart from plan: the copying fills in the records here.
  Manifest manifest = plan;
  auto body = [&]() -> AdoptResult<void> {
    // Must be on disk before the other folders and the copies are made, since a later discard
    // learns from it what to remove.
    if (auto r = write_adopt_manifest(plan, b / kPlanName); !r) return r;
    sync_folder(*parent);
    host.step_reached(AdoptStep::PlanWritten, 0);
    auto folders = backup_folders_of(plan.roots);
    for (std::size_t i = 1; i < folders.size(); ++i) {
      if (auto r = make_folder(folders[i]); !r) return r;
      sync_folder(folders[i].parent_path());
    }
    if (auto r = run_backup_steps(*inv, manifest, *targets, host); !r) return r;
    if (auto r = write_adopt_manifest(manifest, b / kManifestName); !r) return r;
    host.after_manifest_written(b);
    host.step_reached(AdoptStep::ManifestWritten, 0);
    // Run with the sources, so a linked file that was replaced in the profile during the job is
    // caught as well.
    if (auto r = check_backup(manifest, host, true); !r) return r;
    // Asked once more before the seal, because a program that started during the copying could
    // have changed files already taken.
    return lock_checks(profile, host);
  };
  if (auto r = body(); !r) {
    // If the discard fails too, its error is returned in place of the first one.
    auto discarded = discard_interrupted_backup(b, profile);
    if (!discarded) return std::unexpected(discarded.error());
    return std::unexpected(r.error());
  }
  // load_adopt_manifest accepts a backup only with this seal, so it is set after the copies are
  // checked and the locks asked for again.
  manifest.sealed = manifest_seal(manifest);
  if (auto r = write_adopt_manifest(manifest, b / kManifestName); !r) return std::unexpected(r.error());
  host.step_reached(AdoptStep::Sealed, 0);
  // While the plan is there, is_interrupted_backup doesn't look at the seal. The plan therefore
  // goes before the marker that declares the backup done.
  if (auto r = detail::remove_beneath(b, kPlanName); !r) return std::unexpected(r.error());
  sync_folder(b);
  host.step_reached(AdoptStep::PlanRemoved, 0);
  if (auto r = write_marker(profile, b, manifest, options.started_at); !r)
    return std::unexpected(r.error());
  AdoptOutcome out{b, std::nullopt, {}, *read_marker_file(profile)};
  if (manifest.roots.heavy_backup) out.heavy_backup = fs::path(*manifest.roots.heavy_backup);
  if (manifest.roots.overrides)
    for (const auto& o : *manifest.roots.overrides) out.override_backups.emplace_back(o.backup);
  return out;
}

// Copies nothing: it loads the sealed backup, checks each file in it again and then writes the
// marker with the time given as now.
AdoptResult<AdoptOutcome> finish_sealed_adopt(const fs::path& profile, const fs::path& backup,
                                              Clock::time_point now, AdoptHost& host) {
  if (auto r = lock_checks(profile, host); !r) return std::unexpected(r.error());
  auto m = load_and_check_backup(backup, profile, host);
  if (!m) return std::unexpected(m.error());
  // A job stopped between the seal and the plan's removal left the plan; it
  // goes before the marker, as in the job itself.
  if (is_file(backup / kPlanName)) {
    if (auto r = detail::remove_beneath(backup, kPlanName); !r) return std::unexpected(r.error());
    sync_folder(backup);
  }
  if (auto r = write_marker(profile, backup, *m, now); !r) return std::unexpected(r.error());
  AdoptOutcome out{backup, std::nullopt, {}, Marker{}};
  if (auto marker = read_marker_file(profile)) out.marker = *marker;
  if (m->roots.heavy_backup) out.heavy_backup = fs::path(*m->roots.heavy_backup);
  if (m->roots.overrides)
    for (const auto& o : *m->roots.overrides) out.override_backups.emplace_back(o.backup);
  return out;
}

namespace {

// The list of a backup folder: the manifest when it is a file, else the plan.
AdoptResult<std::optional<Manifest>> read_list(const fs::path& backup) {
  fs::path list;
  if (is_file(backup / kManifestName))
    list = backup / kManifestName;
  else if (is_file(backup / kPlanName))
    list = backup / kPlanName;
  else
    return std::optional<Manifest>{};
  // A list that is there but can't be read is an error and not an empty result, so no caller takes
  // it for a folder without a list.
  auto m = read_manifest_file(list);
  if (!m) return std::unexpected(m.error());
  return std::optional<Manifest>(std::move(*m));
}

}  // namespace

// An unreadable list, or one whose paths don't fit this backup and profile, gives false, so that
// such a folder isn't offered for discarding.
bool is_interrupted_backup(const fs::path& backup, const fs::path& profile) {
  bool plan = is_file(backup / kPlanName);
  bool manifest = is_file(backup / kManifestName);
  // A manifest without a plan is what a finished job leaves, so here the seal decides.
  if (manifest && !plan) {
    auto m = read_manifest_file(backup / kManifestName);
    if (!m || m->sealed) return false;
  }
  auto list = read_list(backup);
  if (!list) return false;
  // Covers a job that stopped after making the folder but before writing the plan.
  if (!*list) return true;
  return check_list_paths(**list, backup, profile).has_value() &&
         same_path((*list)->roots.backup, backup);
}

// Removes the files the list names and then the emptied folders. A folder that can't be cleared is
// renamed, and the result is the new path of the last such folder, or nothing. The seal isn't
// tested here; discard_unsealed_backup does that first.
AdoptResult<std::optional<fs::path>> discard_interrupted_backup(const fs::path& backup,
                                                                const fs::path& profile) {
  auto list = read_list(backup);
  if (!list) return std::unexpected(list.error());
  std::vector<fs::path> folders{backup};
  std::vector<FileRecord> records;
  Roots roots;
  if (*list) {
    const Manifest& m = **list;
    if (!same_path(m.roots.backup, backup))
      return std::unexpected(AdoptError::damaged(backup, "the list names another folder"));
    // The list comes from disk and decides what gets deleted, so its paths are checked before the
    // first removal.
    if (auto ok = check_list_paths(m, backup, profile); !ok) return std::unexpected(ok.error());
    roots = m.roots;
    records = m.files;
    folders = backup_folders_of(m.roots);
  }
  for (const auto& r : records) {
    fs::path root = record_backup_root(roots, r.root);
    if (auto x = detail::remove_beneath(root, r.rel); !x) return std::unexpected(x.error());
    // The list can't tell how far a file came, so the ".part" name is removed along with the final
    // one.
    if (auto x = detail::remove_beneath(root, r.rel + ".part"); !x) return std::unexpected(x.error());
  }
  // The lists go only after the files they name, so a discard that stops halfway can be run again.
  // The plan goes after the manifest and still names the paths if it stops between the two.
  for (std::string name : {std::string(kManifestName), std::string(kManifestName) + ".tmp",
                           std::string(kPlanName), std::string(kPlanName) + ".tmp"})
    if (auto x = detail::remove_beneath(backup, name); !x) return std::unexpected(x.error());
  std::optional<fs::path> abandoned;
  for (const auto& folder : folders) {
    std::vector<std::string> rels;
    for (const auto& r : records)
      if (same_path(record_backup_root(roots, r.root), folder)) rels.push_back(r.rel);
    if (detail::remove_emptied_folders(folder, rels)) continue;
    // Tells a folder that isn't there, which needs nothing more, from one that still holds
    // something.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) continue;
    // The suffix takes the main folder's name past the 27 characters is_adopt_folder_name asks
    // for, so list_backup_folders no longer reports it.
    fs::path aside = folder.string() + ".abandoned";
    if (::rename(folder.c_str(), aside.c_str()) != 0)
      return std::unexpected(AdoptError::io("setting aside " + folder.string(), errno_text(errno)));
    abandoned = aside;
  }
  sync_folder(backup.parent_path());
  return abandoned;
}

// A backup that loads is sealed and is refused. If loading fails, the discard goes ahead and makes
// its own checks of the list.
AdoptResult<std::optional<fs::path>> discard_unsealed_backup(const fs::path& backup,
                                                             const fs::path& profile) {
  if (load_adopt_manifest(backup, profile))
    return std::unexpected(AdoptError::damaged(backup, "this backup is sealed, not interrupted"));
  return discard_interrupted_backup(backup, profile);
}

// The marker written here names no backup and carries no seal. A profile folder that already
// exists is not an error.
AdoptResult<Marker> mark_profile_adopted(const fs::path& profile, Clock::time_point now) {
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return std::unexpected(AdoptError::io("creating " + profile.string(), ec.message()));
  Marker m{1, rfc3339_utc_millis(now), std::nullopt, std::nullopt};
  if (auto r = write_marker_file(profile, m); !r) return std::unexpected(r.error());
  return m;
}

namespace {

// Whether each copied record's backup file has its recorded size and digest, computed by a few
// threads (the check reads every copy again; one core hashing was most of its time). Records
// past a mismatch already found are skipped: the check reports the first one in list order.
std::vector<char> copies_match(const Manifest& m) {
  const std::size_t n = m.files.size();
  // One char for each record rather than vector<bool>, whose elements share memory, so threads can
  // write different elements without a race.
  std::vector<char> ok(n, 1);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_bad{n};
  auto work = [&] {
    // Each thread has its own cache, so it needs no lock.
    detail::ParentCache folders;  // the check only reads
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      // Indexes are handed out in rising order, so past the first mismatch a thread can stop.
      // Lower ones already taken are still finished: if 7 fails while 5 is being hashed, 5 may yet
      // become the first.
      if (i >= n || i > first_bad.load()) return;
      const FileRecord& r = m.files[i];
      if (r.mode == CopyMode::Link) continue;
      auto d = detail::hash_beneath(record_backup_root(m.roots, r.root), r.rel, &folders);
      // A copied record without a digest counts as a mismatch.
      if (d && d->bytes == r.bytes && r.sha256 && *r.sha256 == d->hex) continue;
      ok[i] = 0;
      std::size_t seen = first_bad.load();
      // Lowers first_bad to i unless another thread has set a smaller index. A failed exchange
      // puts the present value into seen, so the test is made afresh.
      while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
      }
    }
  };
  // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1. This
  // thread works too, so the pool gets one fewer.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Entries after the first 0 may be 1 without having been read, so a caller must go from the
  // front and stop at the first 0.
  return ok;
}

}  // namespace

// Copies are judged by size and digest, links by file identity. with_sources also asks that a
// linked file still be the one in the profile; later loading leaves this out, as the profile may
// have changed since.
AdoptResult<void> check_backup(const Manifest& m, AdoptHost& host, bool with_sources) {
  const std::vector<char> copies_ok = copies_match(m);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileRecord& r = m.files[i];
    bool ok = copies_ok[i] != 0;
    if (r.mode == CopyMode::Link) {
      fs::path broot = record_backup_root(m.roots, r.root);
      auto id = detail::identity_beneath(broot, r.rel, host);
      ok = id.has_value();
      if (ok && with_sources) {
        auto src = detail::identity_beneath(record_source_root(m.roots, r.root), r.rel, host);
        ok = src && *src == *id;
      }
      // ok comes first in the chain because *id may be read only when the identity was found.
      ok = ok && r.file_id && *r.file_id == *id && r.bytes == id->size;
    }
    if (!ok) return std::unexpected(AdoptError::mismatch(record_source_path(m.roots, r)));
  }
  return {};
}

// A mismatch is reported as damage to the backup folder, with the path of the source file in the
// text.
AdoptResult<Manifest> load_and_check_backup(const fs::path& folder, const fs::path& profile,
                                            AdoptHost& host) {
  auto m = load_adopt_manifest(folder, profile);
  if (!m) return m;
  if (auto r = check_backup(*m, host, false); !r)
    return std::unexpected(AdoptError::damaged(folder, r.error().path.string() + " does not match"));
  return m;
}

}  // namespace vorel::adopt
