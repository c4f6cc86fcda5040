/*
 * Provides the file system steps for building a plugin version in a folder beside its final place:
 * naming that folder, deleting paths, joining relative asset paths under a root, making owner-only
 * folders and reusing files of installed versions. Most steps report a std::error_code, which
 * io_plugin_error can wrap as a PluginError. reuse_sibling_asset builds on join_under_root and
 * create_private_dirs, and answers with a plain bool, so a miss and a failure look the same to its
 * caller. No state is kept between calls.
 */
#include "vorel/plugins/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>
#include <vector>

#include "vorel/json/utf8.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::plugins {

namespace fs = std::filesystem;

PluginError io_plugin_error(const std::error_code& e) {
  return PluginError{PluginError::Kind::Io, e.message(), {}};
}

// Extends the last path component, so `1.2.0` gets the sibling `1.2.0.staging` in the same parent
// folder. The version listings skip names with this suffix.
fs::path staging_dir_of(const fs::path& version_dir) {
  fs::path out = version_dir;
  out += ".staging";
  return out;
}

// lstat looks at the entry itself, so a symlink is unlinked and its target stays. A path that is
// already gone, or vanishes between the check and the delete, counts as success.
std::expected<void, std::error_code> remove_path_if_exists(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode))
    fs::remove_all(p, ec);  // never follows links inside the tree
  else if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    ec = std::error_code(errno, std::generic_category());
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

// Blocks the calling thread: ten tries with 200 ms between them, so a path that stays busy costs
// about 1.8 s of sleep before the last error is returned.
std::expected<void, std::error_code> remove_path_with_retries(const fs::path& p) {
  std::error_code last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = remove_path_if_exists(p);
    if (r) return {};
    last = r.error();
  }
  return std::unexpected(last);
}

std::expected<void, std::error_code> remove_file_if_exists(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

bool is_retryable_rename_error(const std::error_code& e, bool enabled) {
  if (!enabled) return false;
  return e == std::errc::permission_denied || e == std::errc::operation_not_permitted ||
         e == std::errc::device_or_resource_busy;
}

// Works on the text alone, with both slashes as separators. `a/../b` pops `a` and gives root/b,
// while `../b` and `a/../../b` would pop an empty list and are refused. Empty parts and `.` are
// dropped, so an empty path yields the root itself.
std::expected<fs::path, PluginError> join_under_root(const fs::path& root,
                                                     std::string_view relative) {
  auto unsafe = [&] {
    return std::unexpected(PluginError{PluginError::Kind::UnsafeAssetPath, std::string(relative), {}});
  };
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return unsafe();
  // A drive or device prefix ("C:", "C:\", "\\?\") is refused on every system.
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z')))
    return unsafe();
  std::vector<std::string_view> accepted;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    auto part = relative.substr(start, end - start);
    if (part == "..") {
      if (accepted.empty()) return unsafe();
      accepted.pop_back();
    } else if (!part.empty() && part != ".") {
      accepted.push_back(part);
    }
    start = end + 1;
  }
  fs::path out = root;
  for (auto part : accepted) out /= std::string(part);
  return out;
}

// Walks up to the nearest existing ancestor, then creates the missing folders from the outside in.
// Existing folders keep their mode; EEXIST is accepted because another process may create one
// meanwhile.
std::expected<void, std::error_code> create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  fs::path p = dir;
  struct stat st;
  while (!p.empty() && ::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::generic_category()));
    missing.push_back(p);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

bool reuse_sibling_asset(const fs::path& root, std::string_view id, std::string_view version,
                         const PluginAsset& asset, const fs::path& dest) {
  if (asset.sha256.empty() || !is_valid_plugin_segment(id)) return false;
  fs::path dir = root / std::string(id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    if (!json::is_valid_utf8(name) || name == version || name.ends_with(".staging")) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& v : names) {
    auto candidate = join_under_root(dir / v, asset.path);
    if (!candidate) return false;
    struct stat st;
    if (::lstat(candidate->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Zero stands for no declared size and leaves the decision to the digest. Otherwise the cheap
    // size comparison spares hashing a file that cannot match.
    if (asset.bytes != 0) {
      if (!(asset.bytes >= 0 && asset.bytes == std::floor(asset.bytes) &&
            static_cast<double>(st.st_size) == asset.bytes))
        continue;
    }
    auto digest = storage::sha256_file(*candidate);
    if (!digest || digest->hex != asset.sha256) continue;
    if (!create_private_dirs(dest.parent_path())) continue;
    // A hard link shares the inode: no bytes are copied, but a later in-place write through either
    // name would show in both versions. If linking fails, the next sibling is tried.
    if (::link(candidate->c_str(), dest.c_str()) != 0) continue;
    storage::log_info("vorel_plugins::install", "asset reused from sibling version",
                      {{"id", id}, {"asset", asset.path}, {"from", v}});
    return true;
  }
  return false;
}

}  // namespace vorel::plugins
