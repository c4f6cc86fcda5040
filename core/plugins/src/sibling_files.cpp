/*
 * Writes two kinds of file for taqen: a run advert, one owner-only file per app id, and a plugin
 * registration, a folder per app id with a manifest and its assets. Both documents are serialised
 * and then parsed back by the SDK's checked parser, and nothing touches the disk if that refuses.
 * App ids and asset names must pass as a single path segment before they are joined to a folder.
 * File writes go through write_sibling_file, which fills a temporary file and renames it over the
 * target, so readers do not meet a half-written one.
 */
#include "vorel/plugins/sibling_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <variant>

#include "vorel/json/json.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/storage/store_file.hpp"

namespace fs = std::filesystem;

namespace vorel::plugins {

namespace {

// Keeps temporary names apart within this process; the process id in the name keeps processes
// apart.
std::atomic<std::uint64_t> g_tmp_counter{0};

SiblingFileError io_error(std::string step, const fs::path& path, std::error_code ec) {
  SiblingFileError e;
  e.kind = SiblingFileError::Kind::Io;
  e.step = std::move(step);
  e.path = path.string();
  e.error = ec;
  return e;
}

std::error_code last_errno() {
  return std::error_code(errno, std::generic_category());
}

// Escapes quotes, backslashes, tabs and line ends, so a rejected name stays on one line of the
// error message. Other bytes pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

// Brings both forms of reader error into one problem list. WrongSchema carries no list, so one
// problem is built, with text such as "schema None is not taqen-run/1". std::get throws for any
// other alternative, so a new one in TaqenReadError needs its own branch here.
std::expected<void, SiblingFileError> refused_from(const sdk::TaqenReadError& err,
                                                   std::string_view schema) {
  SiblingFileError e;
  e.kind = SiblingFileError::Kind::Refused;
  if (const auto* wrong = std::get_if<sdk::WrongSchema>(&err)) {
    sdk::TaqenManifestProblem p;
    p.kind = sdk::TaqenManifestProblem::Kind::NotAValidManifest;
    std::string found = wrong->found ? "Some(\"" + *wrong->found + "\")" : "None";
    p.text = "schema " + found + " is not " + std::string(schema);
    e.problems.push_back(std::move(p));
  } else {
    e.problems = std::get<std::vector<sdk::TaqenManifestProblem>>(err);
  }
  return std::unexpected(std::move(e));
}

// The largest run advert that is read back; a real one is a few hundred bytes.
constexpr std::uint64_t kRunAdvertCap = 64 * 1024;

// Flushes the directory entry, so that a finished rename also survives a power loss. This is best
// effort: the file is already in place, so failures are not reported.
void sync_sibling_dir(const fs::path& dir) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string fmt_sibling_file_error(const SiblingFileError& e) {
  switch (e.kind) {
    case SiblingFileError::Kind::UnsafeAppId:
      return "unsafe taqen app id " + quote(e.value);
    case SiblingFileError::Kind::UnsafeIconName:
      return "unsafe icon file name " + quote(e.value);
    case SiblingFileError::Kind::Refused: {
      std::string out = "refused: ";
      for (std::size_t i = 0; i < e.problems.size(); ++i) {
        if (i) out += "; ";
        out += e.problems[i].message();
      }
      return out;
    }
    case SiblingFileError::Kind::Serialize:
      return "manifest serialise failed: " + e.value;
    case SiblingFileError::Kind::Io:
      return e.step + " " + e.path + ": " + e.error.message();
  }
  return {};
}

// The id becomes a file name, so it is checked before it is joined; id "a" gives a.json in
// advert_dir.
std::expected<fs::path, SiblingFileError> run_advert_path(const SiblingFolders& folders,
                                                          std::string_view app_id) {
  if (!is_valid_plugin_segment(app_id)) {
    return std::unexpected(
        SiblingFileError{SiblingFileError::Kind::UnsafeAppId, std::string(app_id), {}, {}, {}, {}});
  }
  return folders.advert_dir / (std::string(app_id) + ".json");
}

// Only builds the path, apps/a under the registration root for id "a"; write_taqen_plugin_json
// creates the folder.
std::expected<fs::path, SiblingFileError> sibling_registration_dir(const SiblingFolders& folders,
                                                                   std::string_view app_id) {
  if (!is_valid_plugin_segment(app_id)) {
    return std::unexpected(
        SiblingFileError{SiblingFileError::Kind::UnsafeAppId, std::string(app_id), {}, {}, {}, {}});
  }
  return folders.registration_root / "apps" / std::string(app_id);
}

// A folder that already exists is accepted. chmod runs on each owner-only call and is not subject
// to the umask, so an existing folder with a wider mode is narrowed to 0700 as well. Parents
// created on the way keep their default mode.
std::expected<void, SiblingFileError> create_sibling_dir(const fs::path& dir, bool owner_only) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error("create dir", dir, ec));
  if (owner_only && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(io_error("set owner-only DACL", dir, last_errno()));
  }
  return {};
}

std::expected<void, SiblingFileError> write_sibling_file(const fs::path& target,
                                                         std::string_view bytes, bool owner_only) {
  std::string name = target.filename().string();
  if (name.empty()) name = "file";
  // The temporary file sits beside the target because rename cannot cross filesystems. For a.json,
  // process 412 and counter 0 the name is .a.json.412.0.tmp.
  fs::path tmp = target.parent_path() / ("." + name + "." + std::to_string(::getpid()) + "." +
                                         std::to_string(g_tmp_counter.fetch_add(1)) + ".tmp");
  // Owner-only files are 0600 from their creation: the secret never sits in
  // a file that others could open. O_EXCL: a file made here, never an entry
  // that was there (which could wait or lead elsewhere).
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return std::unexpected(io_error("create", tmp, last_errno()));
  // The error code comes in as an argument, so errno has been read before close and unlink can
  // change it.
  auto fail = [&](std::string step, const fs::path& p, std::error_code ec) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(std::move(step), p, ec));
  };
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (owner_only && ::fchmod(fd, 0600) != 0) return fail("set owner-only DACL", tmp, last_errno());
  // write may take fewer bytes than asked, so each round continues from done. An interrupted call
  // wrote nothing and is simply repeated.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, last_errno());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target name
  // on a file with missing content.
  if (::fsync(fd) != 0) return fail("sync", tmp, last_errno());
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // errno is saved before unlink can overwrite it. The fail helper does not fit here, because fd
    // is already closed and would be closed twice.
    std::error_code ec = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("rename", target, ec));
  }
  sync_sibling_dir(target.parent_path());
  return {};
}

// The text that passes the check is the same text that is written. The folder is created only
// after both text and id are accepted, so a refused advert leaves nothing behind.
std::expected<void, SiblingFileError> write_run_advert(const SiblingFolders& folders,
                                                       const sdk::TaqenRun& run) {
  std::string text = json::to_indented_string(sdk::taqen_run_to_json(run), 2);
  auto checked = sdk::parse_taqen_run_checked(text);
  if (!checked) return refused_from(checked.error(), "taqen-run/1");
  auto path = run_advert_path(folders, run.id);
  if (!path) return std::unexpected(path.error());
  if (auto d = create_sibling_dir(folders.advert_dir, true); !d) return d;
  return write_sibling_file(*path, text, true);
}

// Without instance_id the advert is removed whoever wrote it. With one, a file naming a different
// instance is left alone and success is returned. A file that cannot be read or parsed, or has no
// string instanceId, is removed.
std::expected<void, SiblingFileError> remove_run_advert(const SiblingFolders& folders,
                                                        std::string_view app_id,
                                                        std::optional<std::string_view> instance_id) {
  auto path = run_advert_path(folders, app_id);
  if (!path) return std::unexpected(path.error());
  if (instance_id) {
    if (auto text = storage::read_store_file_or_none(*path, kRunAdvertCap, storage::LinkRule::Refuse)) {
      auto parsed = json::parse(*text);
      const json::Value* id = parsed && parsed->is_object() ? parsed->find("instanceId") : nullptr;
      // Another running Core wrote this advert after ours: it stays.
      if (id && id->is_string() && id->as_string() != *instance_id) return {};
    }
  }
  // An advert that is already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error("remove", *path, last_errno()));
  }
  return {};
}

std::expected<RegistrationOutcome, SiblingFileError> write_taqen_plugin_json(
    const SiblingFolders& folders, const sdk::TaqenPlugin& plugin,
    const std::vector<SiblingAsset>& assets) {
  std::string text = json::to_indented_string(sdk::taqen_plugin_to_json(plugin), 2);
  auto checked = sdk::parse_taqen_plugin_checked(text);
  if (!checked) {
    // refused_from returns an expected without a value, so only its error can be passed on from
    // here.
    auto r = refused_from(checked.error(), "taqen-plugin/1");
    return std::unexpected(r.error());
  }
  // Every name is checked before the first write, so one bad name cannot leave a half-made
  // registration.
  for (const auto& a : assets) {
    if (!is_valid_plugin_segment(a.name)) {
      return std::unexpected(
          SiblingFileError{SiblingFileError::Kind::UnsafeIconName, a.name, {}, {}, {}, {}});
    }
  }
  auto dir = sibling_registration_dir(folders, plugin.id);
  if (!dir) return std::unexpected(dir.error());
  fs::path manifest = *dir / "taqen-plugin.json";
  RegistrationOutcome outcome = RegistrationOutcome::Created;
  auto existing = sdk::load_taqen_plugin_file(manifest);
  std::error_code ec;
  // Both sides are parsed values, so a file that differs only in whitespace counts as unchanged
  // and is not rewritten.
  if (existing && *existing == *checked) {
    outcome = RegistrationOutcome::Unchanged;
  } else if (fs::symlink_status(manifest, ec).type() != fs::file_type::not_found) {
    // symlink_status does not follow links, so a dangling link counts as present, as does a
    // manifest that fails to load; both give Updated, not Created.
    outcome = RegistrationOutcome::Updated;
  }
  if (auto d = create_sibling_dir(*dir, false); !d) return std::unexpected(d.error());
  // Assets go before the manifest, so a reader that finds the new manifest finds its assets too.
  // They are compared even when the manifest is unchanged, which restores a missing or altered
  // one; the outcome still says Unchanged then.
  for (const auto& a : assets) {
    fs::path p = *dir / a.name;
    if (outcome == RegistrationOutcome::Unchanged) {
      // Capped at the asset's own size: anything larger differs anyway.
      auto old = storage::read_store_file_or_none(p, a.bytes.size());
      if (old && *old == a.bytes) continue;
    }
    if (auto w = write_sibling_file(p, a.bytes, false); !w) return std::unexpected(w.error());
  }
  if (outcome != RegistrationOutcome::Unchanged) {
    if (auto w = write_sibling_file(manifest, text, false); !w) return std::unexpected(w.error());
  }
  return outcome;
}

}  // namespace vorel::plugins
