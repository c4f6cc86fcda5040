/*
 * Decides at start whether a profile must first be adopted, runs that job, and feeds the pages
 * that show it, its backup and the restore. The gate lets the start go on, asks for the adopt page
 * or fails with a text. For the page, adopt_try_begin claims the job, run_adopt does the file work
 * and adopt_job_finished stores the result, while adopt_status_json reads the same AdoptState
 * under its mutexes. The backup commands work from the profile folder alone and answer with small
 * JSON objects.
 */
#include "vorel/shell/adopt.hpp"

#include <algorithm>
#include <set>

#include "vorel/adopt/inventory.hpp"
#include "vorel/adopt/job.hpp"
#include "vorel/adopt/records.hpp"
#include "vorel/adopt/restore.hpp"

namespace vorel::shell {

namespace ad = vorel::adopt;

// The page's three files, embedded at build time.
std::string_view adopt_page_html();
std::string_view adopt_page_js();
std::string_view adopt_page_css();

std::shared_ptr<AdoptState> new_adopt_state(fs::path profile, std::optional<fs::path> sealed,
                                            std::string app_version) {
  auto s = std::make_shared<AdoptState>();
  s->profile_folder = std::move(profile);
  s->sealed_backup = std::move(sealed);
  s->app_version = std::move(app_version);
  return s;
}

// A profile from a source other than these two skips the gate unless the start asked for adoption.
bool adopt_gate_applies(bool adopt_request, std::string_view source) {
  return adopt_request || source == "--adopt-electron-profile" || source == "default";
}

GateVerdict adopt_gate_check(const fs::path& profile, bool existed, ad::AdoptHost& host,
                             const std::function<void(const std::string&)>& say) {
  auto failure = [](std::string text) {
    return GateVerdict{GateVerdict::Kind::Failure, std::nullopt, std::move(text)};
  };
  // A profile folder that did not exist before this start holds nothing to adopt, so it is marked
  // at once. A marker that cannot be written stops the start.
  if (!existed) {
    auto m = ad::mark_profile_adopted(profile, ad::Clock::now());
    if (!m) return failure(m.error().message());
    return {};
  }
  // This comes before read_marker so that the check below sees the restored profile and not one
  // halfway through a restore.
  if (ad::restore_pending(profile)) {
    auto resumed = ad::resume_restore(profile, host);
    if (!resumed) return failure("The restore of the library did not finish: " + resumed.error().message());
    if (*resumed) say("vorel: finished an interrupted restore from " + (*resumed)->string());
  }
  // Carried across the attempts and handed to read_marker again, so that the next check knows
  // which broken folders were already judged and left in place.
  std::set<fs::path> kept;
  // Only Broken and Unchecked lead to another check; the other kinds return. The limit of three
  // keeps a start from looping on a profile that never settles, and after the third pass the start
  // fails with a text.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto check = ad::read_marker(profile, host, kept);
    using K = ad::AdoptionCheck::Kind;
    switch (check.kind) {
      case K::Adopted:
        return {};
      // The sealed backup, if the check found one, travels with the verdict. When such a folder
      // reaches new_adopt_state, run_adopt finishes from it and does not begin a new backup.
      case K::NotAdopted:
        return {GateVerdict::Kind::Adopt, check.sealed, {}};
      case K::ClassicRunning:
        return failure(ad::AdoptError::classic_running(check.detail).message());
      case K::ProfileInUse:
        return failure(ad::AdoptError::profile_in_use(check.detail).message());
      case K::Failed:
        return failure(check.error->message());
      case K::Broken:
        for (const auto& folder : check.broken) {
          if (!ad::is_interrupted_backup(folder, profile)) {
            // A sealed backup that was edited or damaged is the user's to
            // judge: never deleted at start.
            kept.insert(folder);
            say("vorel: kept damaged backup " + folder.string());
            continue;
          }
          // The result has two layers: an error stops the start, and a success may still name the
          // folder where files that were not part of the backup were put, which the message passes
          // on.
          auto aside = ad::discard_unsealed_backup(folder, profile);
          if (!aside) return failure(aside.error().message());
          say("vorel: removed interrupted backup " + folder.string() + " (" +
              (*aside ? "kept other files in " + (*aside)->string() : std::string("nothing set aside")) +
              ")");
        }
        break;
      case K::Unchecked:
        break;
    }
  }
  return failure("The library could not be checked. Start Vorel again.");
}

json::Value adopt_status_json(AdoptState& state) {
  // The two mutexes are taken in turn, never together, so the total and the phase can come from
  // slightly different moments.
  std::uint64_t total = 0;
  {
    std::lock_guard lk(state.total_mu);
    total = state.total;
  }
  // The counter is atomic and is read apart from the total, so the two need not agree. The cap
  // keeps the page from showing more than all: a count of 7 against a total of 5 is reported as 5.
  std::uint64_t done = std::min(state.progress->load(std::memory_order_relaxed), total);
  std::string phase;
  json::Value error;
  {
    std::lock_guard lk(state.status_mu);
    switch (state.status.phase) {
      case AdoptStatus::Phase::Idle: phase = "idle"; break;
      case AdoptStatus::Phase::Running: phase = "running"; break;
      case AdoptStatus::Phase::Done: phase = "done"; break;
      case AdoptStatus::Phase::Failed:
        phase = "failed";
        error = json::Value(state.status.message);
        break;
    }
  }
  // run_adopt stores no total when it finishes a sealed backup, so such a run shows the checking
  // text and no file count.
  std::string step = total != 0 ? "Backing up and checking: file " + std::to_string(done) + " of " +
                                      std::to_string(total)
                                : std::string("Checking the library");
  json::Object o;
  o.push_back("phase", json::Value(phase));
  o.push_back("done", json::Value::from_u64(done));
  o.push_back("total", json::Value::from_u64(total));
  o.push_back("step", json::Value(step));
  o.push_back("error", std::move(error));
  return json::Value(std::move(o));
}

// The test and the change happen under one lock, so of two requests that arrive together just one
// gets true. A Failed job may begin again, which clears its old message; a Done one may not.
bool adopt_try_begin(AdoptState& state) {
  std::lock_guard lk(state.status_mu);
  if (state.status.phase == AdoptStatus::Phase::Running || state.status.phase == AdoptStatus::Phase::Done)
    return false;
  state.status = AdoptStatus{AdoptStatus::Phase::Running, {}, {}};
  return true;
}

// Takes no status lock, so adopt_status_json can answer while the files are worked on. The result
// does not reach the status by itself: the caller must hand it to adopt_job_finished, or the phase
// stays Running and adopt_try_begin keeps refusing.
std::expected<fs::path, std::string> run_adopt(AdoptState& state) {
  auto now = ad::Clock::now();
  ad::LinuxAdoptHost host(state.progress);
  if (!state.sealed_backup) {
    // This inventory only supplies the total for the status; begin_adopt is not handed it. If it
    // fails, the job ends before a backup is begun.
    auto inv = ad::inventory_adopt_roots(state.profile_folder, host);
    if (!inv) return std::unexpected(ad::adopt_error_text(inv.error()));
    {
      std::lock_guard lk(state.total_mu);
      state.total = inv->entries.size();
    }
    ad::AdoptOptions options{state.app_version, 1073741824, now};
    auto out = ad::begin_adopt(state.profile_folder, options, host);
    if (!out) return std::unexpected(ad::adopt_error_text(out.error()));
    return out->backup;
  }
  auto out = ad::finish_sealed_adopt(state.profile_folder, *state.sealed_backup, now, host);
  if (!out) return std::unexpected(ad::adopt_error_text(out.error()));
  return out->backup;
}

// Phase, message and folder change in one assignment under the lock, so a status reader cannot see
// Failed without its text.
void adopt_job_finished(AdoptState& state, const std::expected<fs::path, std::string>& result) {
  std::lock_guard lk(state.status_mu);
  if (result)
    state.status = AdoptStatus{AdoptStatus::Phase::Done, {}, *result};
  else
    state.status = AdoptStatus{AdoptStatus::Phase::Failed, result.error(), {}};
}

namespace {

// targets and problem are left out of the object when they are nullopt, as in the backup view. The
// adopt view passes a JSON null as the problem when there is none, which keeps the key present.
json::Value view_object(std::string_view view, json::Value bytes, json::Value dir,
                        std::optional<json::Value> targets, std::optional<json::Value> problem,
                        json::Value created, json::Value pre_restore) {
  json::Object o;
  o.push_back("view", json::Value(view));
  o.push_back("backupBytes", std::move(bytes));
  o.push_back("backupDir", std::move(dir));
  if (targets) o.push_back("targets", std::move(*targets));
  if (problem) o.push_back("problem", std::move(*problem));
  o.push_back("createdAt", std::move(created));
  o.push_back("preRestore", std::move(pre_restore));
  return json::Value(std::move(o));
}

json::Value target(const std::string& dir, json::Value bytes, json::Value free) {
  json::Object t;
  t.push_back("dir", json::Value(dir));
  t.push_back("bytes", std::move(bytes));
  t.push_back("free", std::move(free));
  return json::Value(std::move(t));
}

}  // namespace

// With a sealed backup the targets are the folders it already uses, without sizes or free space of
// their own. Without one, the inventory tells how many bytes the parent folder of the roots has to
// take. A failed inventory still gives a view, with no targets and the error as its problem.
json::Value adopt_view_model(AdoptState& state) {
  ad::LinuxAdoptHost host(state.progress);
  json::Array targets;
  if (state.sealed_backup) {
    const fs::path& b = *state.sealed_backup;
    auto sizes = ad::backup_sizes(b, state.profile_folder);
    json::Value bytes = sizes ? json::Value::from_u64(sizes->copied) : json::Value(nullptr);
    if (auto m = ad::load_adopt_manifest(b, state.profile_folder)) {
      targets.push_back(target(m->roots.backup, nullptr, nullptr));
      if (m->roots.heavy_backup) targets.push_back(target(*m->roots.heavy_backup, nullptr, nullptr));
      if (m->roots.overrides)
        for (const auto& o : *m->roots.overrides) targets.push_back(target(o.backup, nullptr, nullptr));
    } else {
      // Without a readable manifest the sealed folder itself is the one target, so the list is
      // never empty below.
      targets.push_back(target(b.string(), nullptr, nullptr));
    }
    // Copied out before targets is moved into the view; the same holds for dir at the end of this
    // function.
    json::Value dir = *targets.front().find("dir");
    return view_object("adopt", std::move(bytes), std::move(dir), json::Value(std::move(targets)),
                       json::Value(nullptr), nullptr, nullptr);
  }
  auto inv = ad::inventory_adopt_roots(state.profile_folder, host);
  if (!inv)
    return view_object("adopt", nullptr, nullptr, json::Value(json::Array{}),
                       json::Value(ad::adopt_error_text(inv.error())), nullptr, nullptr);
  // Roots whose folders share a parent are added up, so the need can be set against one free space
  // value: roots of 3 and 5 bytes under one parent give one target of 8. A vector keeps the order
  // of first appearance, which makes the first usable root's parent the backupDir.
  std::vector<std::pair<fs::path, std::uint64_t>> groups;
  std::uint64_t total = 0;
  for (ad::RootKey r : ad::roots_present(*inv)) {
    fs::path folder = ad::root_folder(*inv, r);
    fs::path parent = folder.parent_path();
    // The top of the file system is its own parent, and a bare relative name has an empty one.
    // Such a root gives no target, and its bytes stay out of the total as well.
    if (parent.empty() || parent == folder) continue;
    std::uint64_t need = ad::bytes_needed_for_root(*inv, r);
    total += need;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return ad::same_path(g.first, parent); });
    if (it == groups.end())
      groups.emplace_back(parent, need);
    else
      it->second += need;
  }
  for (const auto& [dir, bytes] : groups) {
    auto free = host.free_space(dir);
    targets.push_back(target(dir.string(), json::Value::from_u64(bytes),
                             free ? json::Value::from_u64(*free) : json::Value(nullptr)));
  }
  json::Value dir = targets.empty() ? json::Value(nullptr) : *targets.front().find("dir");
  return view_object("adopt", json::Value::from_u64(total), std::move(dir),
                     json::Value(std::move(targets)), json::Value(nullptr), nullptr, nullptr);
}

// backupBytes, backupDir, createdAt and preRestore are put in the view whether or not a value was
// found, so a missing marker still gives a complete backup view.
json::Value backup_view_model(const fs::path& profile) {
  ad::LinuxAdoptHost host;
  auto marker = ad::read_marker_file(profile);
  json::Value bytes, dir, created;
  if (marker && marker->backup) {
    dir = json::Value(*marker->backup);
    if (auto s = ad::backup_sizes(*marker->backup, profile)) bytes = json::Value::from_u64(s->copied);
  }
  // This is the time of adoption from the marker, given even when the marker names no backup.
  if (marker) created = json::Value(marker->adopted_at);
  json::Value pre;
  auto folders = ad::list_set_aside_folders(profile, host);
  if (!folders.empty()) {
    json::Array dirs;
    std::uint64_t size = 0;
    for (const auto& f : folders) {
      dirs.emplace_back(f.string());
      size += ad::dir_size_recursive(f);
    }
    json::Object p;
    p.push_back("dirs", json::Value(std::move(dirs)));
    p.push_back("bytes", json::Value::from_u64(size));
    p.push_back("note", json::Value("Folders next to a data folder that was moved or unset since "
                                    "the restore are not listed here."));
    pre = json::Value(std::move(p));
  }
  return view_object("backup", std::move(bytes), std::move(dir), std::nullopt, std::nullopt,
                     std::move(created), std::move(pre));
}

json::Value backup_command_reply(bool ok, const std::string& message) {
  json::Object o;
  o.push_back("ok", json::Value(ok));
  o.push_back("message", json::Value(message));
  return json::Value(std::move(o));
}

json::Value cancelled_answer() {
  json::Object o;
  o.push_back("ok", json::Value(false));
  o.push_back("cancelled", json::Value(true));
  o.push_back("message", json::Value("Cancelled. Nothing was changed."));
  return json::Value(std::move(o));
}

// Gives the backup folder, or at the first failed check a reply ready for the page. The full check
// of the backup comes last, so a missing manifest or a held lock is reported without it.
std::expected<fs::path, json::Value> restore_precheck(const fs::path& profile, ad::AdoptHost& host) {
  auto backup = ad::find_usable_backup(profile);
  if (!backup) return std::unexpected(backup_command_reply(false, backup.error()));
  auto fail = [](const ad::AdoptError& e) { return backup_command_reply(false, ad::adopt_error_text(e)); };
  if (auto m = ad::load_adopt_manifest(*backup, profile); !m) return std::unexpected(fail(m.error()));
  // Only a lock found to be held refuses the restore here; another probe state lets the checks go
  // on.
  if (auto p = host.classic_running(profile); p.state == ad::LockProbe::State::Held)
    return std::unexpected(fail(ad::AdoptError::classic_running(p.text)));
  if (auto p = host.profile_in_use(profile); p.state == ad::LockProbe::State::Held)
    return std::unexpected(fail(ad::AdoptError::profile_in_use(p.text)));
  if (auto m = ad::load_and_check_backup(*backup, profile, host); !m)
    return std::unexpected(fail(m.error()));
  return *backup;
}

json::Value run_backup_restore(const fs::path& profile, ad::AdoptHost& host) {
  // The backup is looked up again and not taken from restore_precheck, so one that has gone in the
  // meantime is reported here.
  auto backup = ad::find_usable_backup(profile);
  if (!backup) return backup_command_reply(false, backup.error());
  auto asides = ad::restore_adopt_backup(*backup, profile, ad::Clock::now(), host);
  if (!asides) return backup_command_reply(false, ad::adopt_error_text(asides.error()));
  std::string list;
  for (const auto& a : *asides) list += (list.empty() ? "" : ", ") + a.string();
  // The restart is only announced in this text; carrying it out is left to the caller.
  return backup_command_reply(
      true, "Backup restored. The files it replaced are kept in " + list + ". Vorel restarts now.");
}

namespace {
constexpr const char* kRestorePendingText =
    "A restore of this backup has not finished; nothing was deleted.";
}

json::Value run_backup_delete(const fs::path& profile) {
  // An unfinished restore is resumed by adopt_gate_check at a later start and may still need the
  // backup, so this refusal must come before the deletion.
  if (ad::restore_pending(profile)) return backup_command_reply(false, kRestorePendingText);
  auto backup = ad::find_usable_backup(profile);
  if (!backup) return backup_command_reply(false, backup.error());
  auto kept = ad::delete_sealed_backup(*backup, profile);
  if (!kept) return backup_command_reply(false, ad::adopt_error_text(kept.error()));
  // No error and no folder means that nothing was left behind; a folder means that other files
  // were found and stay there.
  if (!*kept) return backup_command_reply(true, "Backup deleted.");
  return backup_command_reply(
      true, "Backup deleted. Files that were not part of it were kept in " + (*kept)->string() + ".");
}

json::Value delete_set_aside_folders(const fs::path& profile, ad::AdoptHost& host) {
  if (ad::restore_pending(profile)) return backup_command_reply(false, kRestorePendingText);
  auto folders = ad::list_set_aside_folders(profile, host);
  if (folders.empty()) return backup_command_reply(false, "There are no set-aside files to delete.");
  std::vector<std::string> failures, kept;
  // A folder that fails does not stop the others. An error goes to failures, and a false result
  // means that the folder stays because of other files in it.
  for (const auto& f : folders) {
    auto gone = ad::delete_set_aside_files(f);
    if (!gone)
      failures.push_back(gone.error().message());
    else if (!*gone)
      kept.push_back(f.string());
  }
  // Folders that stay for their other files still count as done: with 5 folders, 1 failure and 2
  // kept, the text says 4 of 5. Only failures make the reply not ok.
  std::string message = "Deleted the set-aside files in " +
                        std::to_string(folders.size() - failures.size()) + " of " +
                        std::to_string(folders.size()) + " folders.";
  if (!kept.empty()) {
    message += " These folders stay because they also hold other files: ";
    for (std::size_t i = 0; i < kept.size(); ++i) message += (i ? ", " : "") + kept[i];
    message += ".";
  }
  if (failures.empty()) return backup_command_reply(true, message);
  message += " Not deleted:";
  for (const auto& f : failures) message += " " + f;
  return backup_command_reply(false, message);
}

AdoptPageResponse serve_adopt_page(std::string_view path) {
  // The query and the leading slashes are dropped, so /, //index.html and /?a=1 all give the page.
  // A path that is not known leaves status, type and body at their defaults but still gets the
  // headers.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  AdoptPageResponse r;
  // Under this policy inline script and inline style in the page do not run, and the page's script
  // cannot open connections. Code and style must stay in the two files served below.
  r.headers = {{"content-security-policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
               {"x-content-type-options", "nosniff"},
               {"cache-control", "no-store"}};
  if (path.empty() || path == "index.html") {
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = adopt_page_html();
  } else if (path == "adopt.js") {
    r.status = 200;
    r.content_type = "text/javascript; charset=utf-8";
    r.body = adopt_page_js();
  } else if (path == "adopt.css") {
    r.status = 200;
    r.content_type = "text/css; charset=utf-8";
    r.body = adopt_page_css();
  }
  return r;
}

}  // namespace vorel::shell
