/*
 * Answers questions about lists of installed plugins already in memory: which are active, which
 * has a given id, which is the trainer and which can separate stems. Results are copies in input
 * order, and single lookups return the first match. The version helpers share one rule through
 * has_active.
 */
#include "vorel/plugins/selection.hpp"

namespace vorel::plugins {

namespace {

// An empty version string counts as inactive. Presence is tested first because the optional is
// dereferenced next.
bool has_active(const InstalledPlugin& p) { return p.current && !p.current->empty(); }

}  // namespace

std::vector<std::string> active_plugin_ids(const std::vector<InstalledPlugin>& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins)
    if (has_active(p)) out.push_back(p.id);
  return out;
}

std::vector<std::pair<std::string, std::string>> active_plugin_versions(
    const std::vector<InstalledPlugin>& plugins) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : plugins)
    if (has_active(p)) out.emplace_back(p.id, *p.current);
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> plugin_versions(
    const std::vector<InstalledPlugin>& plugins) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  // Inactive plugins stay in this list, and an empty version becomes nullopt, so callers have one
  // form of "none" to test for.
  for (const auto& p : plugins)
    out.emplace_back(p.id, has_active(p) ? p.current : std::nullopt);
  return out;
}

std::optional<InstalledPlugin> plugin_by_id(const std::vector<InstalledPlugin>& plugins,
                                            std::string_view id) {
  for (const auto& p : plugins)
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<InstalledPluginWithManifest> trainer_plugin(
    const std::vector<InstalledPluginWithManifest>& plugins) {
  for (const auto& p : plugins)
    if (p.manifest.id == kTrainerPluginId) return p;
  return std::nullopt;
}

std::vector<StemSeparatorEntry> stem_separators(
    const std::vector<InstalledPluginWithManifest>& plugins) {
  std::vector<StemSeparatorEntry> out;
  for (const auto& p : plugins)
    if (is_stem_separator(p.manifest))
      out.push_back({p.manifest.id, p.manifest.name, p.manifest.version});
  return out;
}

}  // namespace vorel::plugins
