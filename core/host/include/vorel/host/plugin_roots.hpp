#pragma once

// Where the plugin-aware verbs find the installed plugins, and the probes
// built on it: the training pack's state (training:packState).
//
// Blocking (file system reads): call from the blocking pool. Nothing is
// cached: a plugin installed between two calls shows in the second.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorel/json/value.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/storage/data_dir.hpp"

namespace vorel::host {

struct CoreIdentity;

inline constexpr std::string_view kTrainingPackId = "tq.vorel.training.acestep";
// The platforms the training pack runs on.
inline constexpr std::string_view kTrainingPackPlatform = "linux-x64";

struct PluginRoots {
  plugins::PluginStoreContext store;  // the plugins folder and the host version
  bool packaged = true;
};

// The data folder (storage location rules), then its plugins folder
// (VOREL_PLUGINS_DIR when set and not empty, else "<data>/plugins"), with
// the application version as host version and this computer's platform.
// Fails with the storage location error's text.
std::expected<PluginRoots, std::string> resolve_plugin_roots(const CoreIdentity& identity,
                                                             const storage::DataDirConfig& data_dir);

struct TrainingPackState {
  bool installed = false;
  std::optional<std::string> version;
  bool platform_supported = false;
};
json::Value training_pack_state_to_json(const TrainingPackState& state);

// The first installed plugin whose id is exactly the training pack's.
std::optional<plugins::InstalledPlugin> find_training_pack(
    std::vector<plugins::InstalledPlugin> installed);

// Installed exactly when its active version is set and not empty; the
// platform is supported when unpackaged, or when this computer's os or
// "os-arch" is "linux-x64".
std::expected<TrainingPackState, std::string> training_pack_state(
    const CoreIdentity& identity, const storage::DataDirConfig& data_dir);

// The installed plugins as the page lists them: {id, activeVersion (text or
// null), versions}, ascending id.
json::Value installed_plugins_to_json(const std::vector<plugins::InstalledPlugin>& installed);

}  // namespace vorel::host
