/*
 * Reads the on-disk plugin store, laid out as root/id/version with a manifest.json in each version
 * folder and a current.txt beside them naming the active version. Ids and versions pass the
 * segment check before they become path parts. The listing functions build on one another: folders
 * give ids and versions, the pointer gives the active version, and its manifest is then read and
 * tested against the host. Nothing is cached, so each call sees the disk as it is then.
 * PluginError's texts and codes are defined here too.
 */
#include "vorel/plugins/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorel/json/utf8.hpp"
#include "vorel/plugins/version_order.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::plugins {

namespace fs = std::filesystem;

// For most kinds `detail` is inserted into a fixed sentence; the last group returns it unchanged,
// so whoever creates such an error must supply the complete message. `detail2` appears only for
// failed sources and unreadable manifests.
std::string PluginError::text() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidSegment:
      return "invalid plugin " + detail;
    case K::DownloadCancelled:
      return "download cancelled for " + detail;
    case K::InstallCancelled:
      return "install cancelled";
    case K::UnsafeAssetPath:
      return "unsafe asset path: " + detail;
    case K::AllSourcesFailed:
      return "all sources failed for " + detail + ": " + detail2;
    case K::NoRollbackTarget:
      return "no other version to roll back to for " + detail;
    case K::ManifestUnreadable:
      return "installed manifest is missing or unreadable for " + detail + "@" + detail2;
    case K::HostIncompatible:
    case K::UnsafeZipEntry:
    case K::Zip:
    case K::Io:
    case K::Json:
    case K::Host:
      return detail;
  }
  return detail;
}

// The table is indexed by the numeric value of the kind, so its order has to follow the
// enumerators. Inserting a kind without its name at the same position would shift the later codes
// or read past the end.
std::string PluginError::code() const {
  static constexpr const char* names[] = {
      "invalid_segment", "download_cancelled",  "install_cancelled",   "host_incompatible",
      "unsafe_asset_path", "unsafe_zip_entry",  "all_sources_failed",  "no_rollback_target",
      "manifest_unreadable", "zip",             "io",                  "json",
      "host"};
  return names[static_cast<int>(kind)];
}

// An environment variable that is set but empty counts as unset, so the data folder is used.
fs::path resolve_plugins_root(const fs::path& data_dir) {
  const char* env = std::getenv("VOREL_PLUGINS_DIR");
  if (env && *env) return fs::path(env);
  return data_dir / "plugins";
}

// Guards names that become a single folder name: 1 to 128 characters, starting with an ASCII
// letter or digit. Separators are not in the accepted set, a leading dot is refused, and so is a
// double dot anywhere: `1.0.0-rc.1+b5` passes, `1..0` does not.
bool is_valid_plugin_segment(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return s.find("..") == std::string_view::npos;
}

namespace {

PluginError invalid(const char* field) {
  return PluginError{PluginError::Kind::InvalidSegment, field};
}

// A manifest or a version pointer: anything larger is not one we installed.
constexpr std::uint64_t kPluginTextCap = 16 << 20;

std::optional<std::string> read_text_file(const fs::path& p) {
  return storage::read_store_file_or_none(p, kPluginTextCap);
}

}  // namespace

std::expected<fs::path, PluginError> plugin_dir(const fs::path& root, std::string_view id) {
  if (!is_valid_plugin_segment(id)) return std::unexpected(invalid("id"));
  return root / id;
}

std::expected<fs::path, PluginError> plugin_version_dir(const fs::path& root, std::string_view id,
                                                        std::string_view version) {
  if (!is_valid_plugin_segment(id)) return std::unexpected(invalid("id"));
  if (!is_valid_plugin_segment(version)) return std::unexpected(invalid("version"));
  return root / id / version;
}

std::expected<fs::path, PluginError> current_pointer_path(const fs::path& root,
                                                          std::string_view id) {
  auto dir = plugin_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "current.txt";
}

// Yields nothing for a bad id, an unreadable file, invalid UTF-8 or blank text alike. Trimming
// removes the newline that ends the pointer file. The result is not checked against the version
// folders; read_plugin_manifest rejects an unusable name later.
std::optional<std::string> read_current_version(const fs::path& root, std::string_view id) {
  auto p = current_pointer_path(root, id);
  if (!p) return std::nullopt;
  auto text = read_text_file(*p);
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = json::trim_unicode_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<std::vector<std::string>, PluginError> list_plugin_versions(const fs::path& root,
                                                                          std::string_view id) {
  auto dir = plugin_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  struct stat st;
  // A plugin without a folder has no versions, which is an ordinary answer here and not an error.
  if (::stat(dir->c_str(), &st) != 0) return std::vector<std::string>{};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(PluginError{PluginError::Kind::Io, ec.message()});
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(PluginError{PluginError::Kind::Io, ec.message()});
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    if (!json::is_valid_utf8(name) || !is_valid_plugin_segment(name) || name.ends_with(".staging"))
      continue;
    names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // finished. Without this check a partly read folder would pass for the complete list.
  if (ec) return std::unexpected(PluginError{PluginError::Kind::Io, ec.message()});
  std::sort(names.begin(), names.end());
  // Versions can compare equal while their text differs, such as `1.0.0` and `1.0.0+b2`, because
  // build metadata is ignored. The plain text sort before this stable one fixes their order, so
  // the result does not depend on the order the folder is read in.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_plugin_versions(a, b) < 0;
  });
  return names;
}

std::optional<PluginManifest> read_plugin_manifest(const fs::path& root, std::string_view id,
                                                   std::string_view version) {
  auto dir = plugin_version_dir(root, id, version);
  if (!dir) return std::nullopt;
  auto text = read_text_file(*dir / "manifest.json");
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  auto m = parse_plugin_manifest(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

PlatformTarget host_platform_target(const PluginHostInfo& host) {
  return host.platform ? *host.platform : current_platform_target();
}

// The platform is tested before the version, so a plugin failing both reports the platform. With
// check_compat off everything passes. A NaN from the comparison is not >= 0, so a version number
// that cannot be read leads to refusal instead of slipping through.
std::expected<void, PluginError> check_plugin_host_compat(const PluginManifest& manifest,
                                                          const PluginHostInfo& host) {
  if (!host.check_compat) return {};
  if (auto refusal = plugin_platform_check(manifest, host_platform_target(host)))
    return std::unexpected(PluginError{PluginError::Kind::HostIncompatible, *refusal});
  if (compare_plugin_versions(host.version, manifest.host_min_version) >= 0) return {};
  return std::unexpected(PluginError{PluginError::Kind::HostIncompatible,
                                     manifest.name + " " + manifest.version + " requires Vorel " +
                                         manifest.host_min_version + " or newer; this host is " +
                                         host.version});
}

// Merges a missing manifest and an incompatible one into one empty answer; callers that need the
// reason must call check_plugin_host_compat themselves.
std::optional<PluginManifest> load_compatible_plugin(const PluginStoreContext& ctx,
                                                     std::string_view id,
                                                     std::string_view version) {
  auto m = read_plugin_manifest(ctx.root, id, version);
  if (!m || !check_plugin_host_compat(*m, ctx.host)) return std::nullopt;
  return m;
}

std::vector<InstalledPlugin> list_installed_plugins(const PluginStoreContext& ctx) {
  std::vector<InstalledPlugin> out;
  std::error_code ec;
  fs::directory_iterator it(ctx.root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
    std::string id = it->path().filename().string();
    if (!is_valid_plugin_segment(id)) continue;
    InstalledPlugin p;
    p.id = id;
    // A plugin whose versions cannot be listed is still reported, with an empty version list, so
    // one broken folder does not hide the plugin or stop the others.
    if (auto versions = list_plugin_versions(ctx.root, id)) p.versions = std::move(*versions);
    p.current = read_current_version(ctx.root, id);
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.id < b.id; });
  return out;
}

std::vector<InstalledPluginWithManifest> installed_plugins_with_manifests(
    const PluginStoreContext& ctx) {
  std::vector<InstalledPluginWithManifest> out;
  for (auto& p : list_installed_plugins(ctx)) {
    // Only the active version is considered. A plugin without a pointer, or whose active version
    // is unreadable or incompatible, is left out even if another installed version would work.
    if (!p.current || p.current->empty()) continue;
    auto m = load_compatible_plugin(ctx, p.id, *p.current);
    if (!m) continue;
    out.push_back({std::move(p), std::move(*m)});
  }
  return out;
}

}  // namespace vorel::plugins
