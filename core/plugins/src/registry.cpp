/*
 * Reports, rolls back, removes and prunes installed plugins in the store folder, and finds the
 * active manifest that fits the host. The active version is the one the current pointer names, so
 * switching versions is one small file write that leaves the version folders alone. Rollback
 * checks its target before it moves the pointer, and pruning skips the version the pointer names.
 * Storage errors are turned into PluginError on the way out.
 */
#include "vorel/plugins/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "vorel/plugins/staging.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryLogTarget = "vorel_plugins::registry";

PluginError io_from(const storage::IoError& e) {
  return PluginError{PluginError::Kind::Io, e.text(), {}};
}

// Gives text such as ["1.0", "1.1"] for log lines; an empty list gives [].
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + v[i] + "\"";
  }
  return out + "]";
}

}  // namespace

// The pointer file is the version followed by a newline, with mode 0600. Nothing here checks that
// the version exists or fits the host, so a caller does that first, as rollback_plugin does.
std::expected<void, PluginError> write_current_pointer(const fs::path& root, std::string_view id,
                                                       std::string_view version) {
  auto path = current_pointer_path(root, id);
  if (!path) return std::unexpected(path.error());
  storage::AtomicWriteOptions options;
  options.mode = 0600;
  std::string content(version);
  content.push_back('\n');
  if (auto w = storage::write_file_atomic_blocking(*path, content, options); !w)
    return std::unexpected(io_from(w.error()));
  return {};
}

// Having no current version is not an error; only a failed version listing is.
std::expected<InstalledPlugin, PluginError> installed_plugin(const fs::path& root,
                                                             std::string_view id) {
  auto current = read_current_version(root, id);
  auto versions = list_plugin_versions(root, id);
  if (!versions) return std::unexpected(versions.error());
  return InstalledPlugin{std::string(id), std::move(*versions), std::move(current)};
}

json::Value installed_plugin_to_value(const InstalledPlugin& p) {
  json::Object o;
  o.push_back("id", json::Value(p.id));
  // A null, not a missing key, marks a plugin with no active version.
  o.push_back("activeVersion", p.current ? json::Value(*p.current) : json::Value());
  json::Array versions;
  for (const auto& v : p.versions) versions.push_back(json::Value(v));
  o.push_back("versions", json::Value(std::move(versions)));
  return json::Value(std::move(o));
}

std::expected<InstalledPlugin, PluginError> rollback_plugin(const PluginStoreContext& ctx,
                                                            std::string_view id) {
  auto current = read_current_version(ctx.root, id);
  auto versions = list_plugin_versions(ctx.root, id);
  if (!versions) return std::unexpected(versions.error());
  std::optional<std::string> target;
  // Takes the last listed version other than the current one: for [1, 2, 3] with 3 current the
  // target is 2. With no current version the last one listed is taken.
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    if (!current || *it != *current) {
      target = *it;
      break;
    }
  }
  if (!target)
    return std::unexpected(PluginError{PluginError::Kind::NoRollbackTarget, std::string(id), {}});
  // The manifest and host checks come before the pointer moves, so a target that cannot be read or
  // does not fit leaves the active version as it was.
  auto manifest = read_plugin_manifest(ctx.root, id, *target);
  if (!manifest)
    return std::unexpected(
        PluginError{PluginError::Kind::ManifestUnreadable, std::string(id), *target});
  if (auto c = check_plugin_host_compat(*manifest, ctx.host); !c) return std::unexpected(c.error());
  if (auto w = write_current_pointer(ctx.root, id, *target); !w) return std::unexpected(w.error());
  // The Some/None form lets the log tell a missing pointer from an empty version.
  std::string from = current ? "Some(\"" + *current + "\")" : "None";
  storage::log_info(kRegistryLogTarget, "plugin rolled back",
                    {{"id", id}, {"from", from}, {"to", std::string_view(*target)}});
  // Read back from disk, so the result reflects the pointer just written.
  return installed_plugin(ctx.root, id);
}

// Works on the plugin's folder as a whole, without asking which version is active.
std::expected<void, PluginError> remove_plugin(const PluginStoreContext& ctx, std::string_view id) {
  auto dir = plugin_dir(ctx.root, id);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = remove_path_if_exists(*dir); !r) return std::unexpected(io_plugin_error(r.error()));
  storage::log_info(kRegistryLogTarget, "plugin removed", {{"id", id}});
  return {};
}

std::expected<std::vector<std::string>, PluginError> prune_plugin_versions(const fs::path& root,
                                                                           std::string_view id,
                                                                           unsigned keep) {
  auto current = read_current_version(root, id);
  auto versions = list_plugin_versions(root, id);
  if (!versions) return std::unexpected(versions.error());
  std::vector<std::string> others;
  for (const auto& v : *versions)
    if (!current || v != *current) others.push_back(v);
  // keep includes the current version, so one place is taken off. With versions 1 to 5, 5 current
  // and keep 3, spare is 2: versions 3 and 4 stay, 1 and 2 go. keep 0 and keep 1 both spare none
  // of the others.
  std::size_t spare = keep > 0 ? keep - 1 : 0;
  // spare can exceed the number of other versions; without the clamp the iterator would land
  // before begin.
  std::vector<std::string> spared(others.end() - static_cast<long>(std::min(spare, others.size())),
                                  others.end());
  std::vector<std::string> removed;
  for (const auto& v : *versions) {
    if ((current && v == *current) || std::find(spared.begin(), spared.end(), v) != spared.end())
      continue;
    auto dir = plugin_version_dir(root, id, v);
    // A failure ends the run at this version, and folders removed before it stay removed.
    if (!dir) return std::unexpected(dir.error());
    if (auto r = remove_path_if_exists(*dir); !r)
      return std::unexpected(io_plugin_error(r.error()));
    removed.push_back(v);
  }
  if (!removed.empty())
    storage::log_info(kRegistryLogTarget, "pruned old plugin versions",
                      {{"id", id}, {"keep", keep}, {"removed", debug_list(removed)}});
  return removed;
}

// Only a failed version listing is an error. No active version, an unreadable manifest and an
// incompatible host all give an empty optional, so the caller cannot tell them apart.
std::expected<std::optional<PluginManifest>, PluginError> active_manifest_if_compatible(
    const PluginStoreContext& ctx, std::string_view id) {
  auto record = installed_plugin(ctx.root, id);
  if (!record) return std::unexpected(record.error());
  if (!record->current) return std::optional<PluginManifest>();
  auto m = read_plugin_manifest(ctx.root, id, *record->current);
  if (!m || !check_plugin_host_compat(*m, ctx.host)) return std::optional<PluginManifest>();
  return std::optional<PluginManifest>(std::move(*m));
}

}  // namespace vorel::plugins
