#pragma once

// The plugin manifest document (`manifest.json` of an installed version), as
// far as the sidecar start and the host services read it. Keys this record
// does not declare are kept in `extra` and written back after the declared
// ones. Plain values.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/enum_text.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"
#include "vorel/plugins/sidecar_manifest.hpp"

namespace vorel::plugins {

enum class PluginKind {
  Engine,
  Processor,
  ImageGen,
  CloudProvider,
  Visualizer,
  UiPack,
  Skin,
  Training
};

constexpr auto json_enum(std::type_identity<PluginKind>) {
  return json::enum_texts("engine", "processor", "image-gen", "cloud-provider", "visualizer",
                          "ui-pack", "skin", "training");
}

std::string_view plugin_kind_text(PluginKind kind);

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  PluginKind kind = PluginKind::Engine;
  std::string host_min_version;
  std::optional<std::vector<std::string>> platforms;
  std::vector<std::string> capabilities;
  json::Array assets;  // held as read; the install flow owns their shape
  std::optional<ExecutableSpec> executable;
  std::optional<json::Object> engine;  // `protocolVersion` is what is read here
  std::string license;
  json::Value author;
  json::Object extra;
};

constexpr auto json_record(std::type_identity<PluginManifest>) {
  using namespace vorel::json;
  return record<PluginManifest>(
             "PluginManifest", field("id", &PluginManifest::id),
             field("name", &PluginManifest::name), field("version", &PluginManifest::version),
             field("kind", &PluginManifest::kind),
             field("hostMinVersion", &PluginManifest::host_min_version),
             field("platforms", &PluginManifest::platforms),
             field("capabilities", &PluginManifest::capabilities),
             field("assets", &PluginManifest::assets),
             field("executable", &PluginManifest::executable),
             field("engine", &PluginManifest::engine), field("license", &PluginManifest::license),
             field("author", &PluginManifest::author))
      .keep_unknown_keys(&PluginManifest::extra);
}

// Reads the stored bytes; failures read "<message> at line L column C".
std::expected<PluginManifest, ManifestReadError> parse_plugin_manifest(std::string_view text);
json::Value plugin_manifest_to_json(const PluginManifest& manifest);

// The manifest's sidecar section, read back from its JSON form; a failure
// reads "<id> is not a launchable manifest: <reader text>".
std::expected<SidecarManifest, std::string> sidecar_manifest_from_plugin(
    const PluginManifest& manifest);

// The `protocolVersion` of the `engine` section equals 2.
bool is_engine_v2(const PluginManifest& manifest);

// The supported targets: the manifest's own list when it has entries; else
// this computer's target alone for a native program without overrides; else
// none (every platform).
std::optional<std::vector<std::string>> plugin_supported_platforms(const PluginManifest& manifest);
// Nothing, or "{name} {version} is available for {names} only; this
// computer is {here}."
std::optional<std::string> plugin_platform_check(const PluginManifest& manifest,
                                                 const PlatformTarget& target);

}  // namespace vorel::plugins
