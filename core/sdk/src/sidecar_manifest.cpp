/*
 * Turns a PluginManifest into a SidecarManifest by way of JSON, then refuses one whose main or
 * per-platform bin path fails is_relative_plugin_path.
 */
#include "vorel/sdk/sidecar_manifest.hpp"

#include "vorel/sdk/validate.hpp"

namespace vorel::sdk {

namespace {

constexpr std::string_view kOutsidePlugin =
    ": expected a relative path inside the plugin folder (no \"..\", absolute, drive, or UNC "
    "paths)";

// The error names the manifest id first; kOutsidePlugin begins with a colon because it is joined
// straight onto the field name.
SdkError not_launchable(const PluginManifest& m, const std::string& error) {
  return SdkError{"not_launchable", m.id + " is not a launchable manifest: " + error};
}

}  // namespace

std::expected<SidecarManifest, SdkError> sidecar_manifest_from_plugin(const PluginManifest& m) {
  auto record = json::from_value<SidecarManifest>(plugin_manifest_to_json(m));
  if (!record) return std::unexpected(not_launchable(m, record.error().message));
  if (record->executable) {
    const ExecutableSpec& e = *record->executable;
    if (!is_relative_plugin_path(e.bin)) {
      return std::unexpected(not_launchable(m, "executable.bin" + std::string(kOutsidePlugin)));
    }
    // An override may leave bin out, so only those present are checked, and the index goes into
    // the message, as in executable.platforms[0].bin.
    if (e.platforms) {
      for (std::size_t i = 0; i < e.platforms->size(); ++i) {
        const auto& bin = (*e.platforms)[i].bin;
        if (bin && !is_relative_plugin_path(*bin)) {
          return std::unexpected(not_launchable(m, "executable.platforms[" + std::to_string(i) +
                                                       "].bin" + std::string(kOutsidePlugin)));
        }
      }
    }
  }
  return std::move(*record);
}

}  // namespace vorel::sdk
