#pragma once

// The small rules by which the Core picks plugins out of the installed
// list: which count as active, their versions, one by id, the trainer, the
// stem separators. Each rule keeps the order of the list it is given.
// Pure functions over plain values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/plugins/store.hpp"

namespace vorel::plugins {

inline constexpr std::string_view kTrainerPluginId = "tq.vorel.training.acestep";

// Ids of plugins whose active version is set and not empty.
std::vector<std::string> active_plugin_ids(const std::vector<InstalledPlugin>& plugins);
// (id, active version) of plugins whose active version is set and not empty.
std::vector<std::pair<std::string, std::string>> active_plugin_versions(
    const std::vector<InstalledPlugin>& plugins);
// (id, active version) of every plugin; no version where it is absent or empty.
std::vector<std::pair<std::string, std::optional<std::string>>> plugin_versions(
    const std::vector<InstalledPlugin>& plugins);
// The first plugin whose id equals `id` exactly.
std::optional<InstalledPlugin> plugin_by_id(const std::vector<InstalledPlugin>& plugins,
                                            std::string_view id);

// The installed trainer, when there is one.
std::optional<InstalledPluginWithManifest> trainer_plugin(
    const std::vector<InstalledPluginWithManifest>& plugins);

struct StemSeparatorEntry {
  std::string id;
  std::string name;
  std::string version;
};
// Processors with a program to launch that declare "stem-split" (exactly),
// as (id, name, version) of their manifests.
std::vector<StemSeparatorEntry> stem_separators(
    const std::vector<InstalledPluginWithManifest>& plugins);

}  // namespace vorel::plugins
