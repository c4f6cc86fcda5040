/*
 * Turns the data directory into the plugin store's root, sets the Core's version beside it, and
 * reads that store to tell whether the training pack is installed and may run here.
 * training_pack_state builds on resolve_plugin_roots, so a data directory that cannot be resolved
 * fails both with the same text. The remaining functions shape such results as JSON.
 */
#include "vorel/host/plugin_roots.hpp"

#include "vorel/host/identity.hpp"
#include "vorel/plugins/registry.hpp"
#include "vorel/sdk/platform.hpp"

namespace vorel::host {

std::expected<PluginRoots, std::string> resolve_plugin_roots(const CoreIdentity& identity,
                                                             const storage::DataDirConfig& data_dir) {
  auto resolved = storage::resolve_data_dir(data_dir);
  if (!resolved) return std::unexpected(resolved.error().text());
  PluginRoots roots;
  roots.store.root = plugins::resolve_plugins_root(*resolved);
  roots.store.host.version = identity.version;
  roots.packaged = identity.packaged;
  return roots;
}

json::Value training_pack_state_to_json(const TrainingPackState& state) {
  json::Object o;
  o.push_back("installed", state.installed);
  // The key is written even when there is no version; it then holds a default-constructed Value.
  o.push_back("version", state.version ? json::Value(*state.version) : json::Value());
  o.push_back("platformSupported", state.platform_supported);
  return json::Value(std::move(o));
}

// Taking the list by value lets the match be moved out; the first entry with the id wins.
std::optional<plugins::InstalledPlugin> find_training_pack(
    std::vector<plugins::InstalledPlugin> installed) {
  for (auto& p : installed)
    if (p.id == kTrainingPackId) return std::move(p);
  return std::nullopt;
}

std::expected<TrainingPackState, std::string> training_pack_state(
    const CoreIdentity& identity, const storage::DataDirConfig& data_dir) {
  auto roots = resolve_plugin_roots(identity, data_dir);
  if (!roots) return std::unexpected(roots.error());
  TrainingPackState state;
  if (auto pack = find_training_pack(plugins::list_installed_plugins(roots->store))) {
    state.version = pack->current;
    // A pack on record whose current version is unset or empty counts as not installed.
    state.installed = pack->current && !pack->current->empty();
  }
  // Only a packaged Core compares platforms; an unpackaged one reports support everywhere.
  if (!roots->packaged) {
    state.platform_supported = true;
  } else {
    // The constant may match the bare OS name or the whole formatted target.
    auto target = plugins::host_platform_target(roots->store.host);
    state.platform_supported = target.os == kTrainingPackPlatform ||
                               sdk::format_platform_target(target) == kTrainingPackPlatform;
  }
  return state;
}

json::Value installed_plugins_to_json(const std::vector<plugins::InstalledPlugin>& installed) {
  json::Array out;
  // One writer of the record: the plugin store's.
  for (const auto& p : installed) out.push_back(plugins::installed_plugin_to_value(p));
  return json::Value(std::move(out));
}

}  // namespace vorel::host
