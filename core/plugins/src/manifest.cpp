#include "vorel/plugins/manifest.hpp"

#include "vorel/json/codec.hpp"

namespace vorel::plugins {

std::string_view plugin_kind_text(PluginKind kind) {
  return json::kEnumTexts<PluginKind>[static_cast<std::size_t>(kind)];
}

std::expected<PluginManifest, ManifestReadError> parse_plugin_manifest(std::string_view text) {
  auto r = json::from_json_text<PluginManifest>(text);
  if (!r) return std::unexpected(ManifestReadError{r.error().text()});
  return std::move(*r);
}

json::Value plugin_manifest_to_json(const PluginManifest& manifest) {
  return json::to_value(manifest);
}

std::expected<SidecarManifest, std::string> sidecar_manifest_from_plugin(
    const PluginManifest& manifest) {
  auto r = read_sidecar_manifest(plugin_manifest_to_json(manifest));
  if (!r)
    return std::unexpected(manifest.id + " is not a launchable manifest: " + r.error().text());
  return std::move(*r);
}

bool is_engine_v2(const PluginManifest& manifest) {
  if (!manifest.engine) return false;
  const json::Value* pv = manifest.engine->find("protocolVersion");
  return pv && pv->is_number() && pv->to_double() == 2.0;
}

namespace {

bool is_script_name(std::string_view bin) {
  std::string lower(bin);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ext : {".js", ".cjs", ".mjs"})
    if (lower.size() >= ext.size() && lower.ends_with(ext)) return true;
  return false;
}

std::string display_name(std::string_view entry) {
  auto dash = entry.find('-');
  std::string os(entry.substr(0, dash));
  std::optional<std::string> arch;
  if (dash != std::string_view::npos) {
    auto rest = entry.substr(dash + 1);
    arch = std::string(rest.substr(0, rest.find('-')));
  }
  if (os == "win32") return arch ? "Windows " + *arch : "Windows";
  if (os == "linux") return arch ? "Linux " + *arch : "Linux";
  if (os == "darwin") {
    if (!arch) return "macOS";
    return *arch == "arm64" ? "macOS (Apple Silicon)" : "macOS (Intel)";
  }
  return arch ? os + " " + *arch : os;
}

}  // namespace

std::optional<std::vector<std::string>> plugin_supported_platforms(const PluginManifest& manifest) {
  if (manifest.platforms && !manifest.platforms->empty()) return manifest.platforms;
  if (!manifest.executable) return std::nullopt;
  const auto& exe = *manifest.executable;
  if (!is_script_name(exe.bin) && (!exe.platforms || exe.platforms->empty()))
    return std::vector<std::string>{format_platform_target(current_platform_target())};
  return std::nullopt;
}

std::optional<std::string> plugin_platform_check(const PluginManifest& manifest,
                                                 const PlatformTarget& target) {
  auto supported = plugin_supported_platforms(manifest);
  if (platform_matches(supported, target)) return std::nullopt;
  std::string names;
  for (const auto& e : *supported) {
    if (!names.empty()) names += ", ";
    names += display_name(e);
  }
  return manifest.name + " " + manifest.version + " is available for " + names +
         " only; this computer is " + display_name(format_platform_target(target)) + ".";
}

}  // namespace vorel::plugins
