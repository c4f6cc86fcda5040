#pragma once

// The read side of the installed-plugin folder tree:
//   <root>/<id>/<version>/manifest.json   one folder per installed version
//   <root>/<id>/current.txt               the active version's name
// Every id and version passes is_valid_plugin_segment before it becomes a
// folder name. Blocking file-system calls; no state, no cache, no lock: run
// them on the blocking pool from async code.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/plugins/manifest.hpp"

namespace vorel::plugins {

struct PluginError {
  enum class Kind {
    InvalidSegment,
    DownloadCancelled,
    InstallCancelled,
    HostIncompatible,
    UnsafeAssetPath,
    UnsafeZipEntry,
    AllSourcesFailed,
    NoRollbackTarget,
    ManifestUnreadable,
    Zip,
    Io,
    Json,
    Host,
  };
  Kind kind;
  // "id"/"version", the asset or rollback path or id, or the message text
  std::string detail;
  std::string detail2{};  // AllSourcesFailed: the cause; ManifestUnreadable: the version
  // The display text: "invalid plugin id", "all sources failed for p: c", ...
  std::string text() const;
  std::string code() const;
};

struct PluginHostInfo {
  std::string version;                     // this application's version
  std::optional<PlatformTarget> platform;  // absent: this computer's target
  bool check_compat = true;
};

struct PluginStoreContext {
  std::filesystem::path root;
  PluginHostInfo host;
};

struct InstalledPlugin {
  std::string id;
  std::vector<std::string> versions;  // ascending version order
  std::optional<std::string> current;
};

struct InstalledPluginWithManifest {
  InstalledPlugin plugin;
  PluginManifest manifest;
};

// `VOREL_PLUGINS_DIR` when set and not empty, unchanged; else
// `<data_dir>/plugins`.
std::filesystem::path resolve_plugins_root(const std::filesystem::path& data_dir);

// 1..128 bytes; the first an ASCII letter or digit, the rest letters,
// digits, "+", "-", ".", "_"; no "..".
bool is_valid_plugin_segment(std::string_view text);

std::expected<std::filesystem::path, PluginError> plugin_dir(const std::filesystem::path& root,
                                                             std::string_view id);
std::expected<std::filesystem::path, PluginError> plugin_version_dir(
    const std::filesystem::path& root, std::string_view id, std::string_view version);
std::expected<std::filesystem::path, PluginError> current_pointer_path(
    const std::filesystem::path& root, std::string_view id);

// The trimmed pointer text; none when missing, unreadable or blank.
std::optional<std::string> read_current_version(const std::filesystem::path& root,
                                                std::string_view id);
std::expected<std::vector<std::string>, PluginError> list_plugin_versions(
    const std::filesystem::path& root, std::string_view id);
std::optional<PluginManifest> read_plugin_manifest(const std::filesystem::path& root,
                                                   std::string_view id, std::string_view version);

PlatformTarget host_platform_target(const PluginHostInfo& host);
std::expected<void, PluginError> check_plugin_host_compat(const PluginManifest& manifest,
                                                          const PluginHostInfo& host);
std::optional<PluginManifest> load_compatible_plugin(const PluginStoreContext& ctx,
                                                     std::string_view id, std::string_view version);

// Every plugin folder under the root, in ascending id order; an unreadable
// root gives an empty list.
std::vector<InstalledPlugin> list_installed_plugins(const PluginStoreContext& ctx);
// Those whose current version is set and whose manifest reads and fits this
// host, listing order kept.
std::vector<InstalledPluginWithManifest> installed_plugins_with_manifests(
    const PluginStoreContext& ctx);

}  // namespace vorel::plugins
