#pragma once

// The write side of the plugin folder tree: the active-version pointer,
// installed-plugin records, rollback, removal and pruning. Blocking file
// calls with no state and no lock of their own; the host serialises changes
// to one plugin (its per-plugin lock) and runs these on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/plugins/store.hpp"

namespace vorel::plugins {

// `current.txt` = version + "\n", written atomically (synced file, then the
// plugin folder synced). The plugin folder must exist.
std::expected<void, PluginError> write_current_pointer(const std::filesystem::path& root,
                                                       std::string_view id,
                                                       std::string_view version);

// The record of one plugin (its folder may be missing: no versions).
std::expected<InstalledPlugin, PluginError> installed_plugin(const std::filesystem::path& root,
                                                             std::string_view id);
// {"id", "activeVersion" (null when none), "versions"} in that order.
json::Value installed_plugin_to_value(const InstalledPlugin& p);

// Activates the newest installed version other than the active one.
std::expected<InstalledPlugin, PluginError> rollback_plugin(const PluginStoreContext& ctx,
                                                            std::string_view id);
// Deletes the plugin's folder with everything in it ("not found" is fine).
std::expected<void, PluginError> remove_plugin(const PluginStoreContext& ctx, std::string_view id);
// Keeps the active version and the newest keep - 1 others; answers the
// removed versions in ascending order.
std::expected<std::vector<std::string>, PluginError> prune_plugin_versions(
    const std::filesystem::path& root, std::string_view id, unsigned keep);

// The active version's manifest when it reads and fits this host; none
// otherwise. Only the record's read can fail.
std::expected<std::optional<PluginManifest>, PluginError> active_manifest_if_compatible(
    const PluginStoreContext& ctx, std::string_view id);

}  // namespace vorel::plugins
