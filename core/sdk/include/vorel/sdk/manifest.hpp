#pragma once

// The plugin manifest (`manifest.json` of an installed plugin version, and
// the `manifest` of each catalog entry) as one typed record, with its one
// reader and its one writer.
//
// Reading tests shape only: JSON types, required keys, the kind vocabulary
// and repeated keys. Content rules (id form, versions, digests, paths,
// platforms, kind sections) are the validator's (validate.hpp).
//
// - parse_plugin_manifest reads the stored bytes; failures end in
//   " at line L column C" (ManifestReadError::text()) and a repeated declared
//   key fails ("duplicate field `id`").
// - plugin_manifest_from_value reads an already parsed object with the same
//   rules; failures carry the message alone.
// - plugin_manifest_to_json is the only writer: declared keys in table order,
//   absent optionals left out, then the kept unknown keys; every number by
//   the ECMAScript rule (4096.0 is written 4096).
//
// Undeclared keys of the manifest and of most sections are kept in `extra`
// (first position, last value) and written back after the declared ones.
// All records are plain values: copies are deep; no threads, no identity.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorel/contract/processor_evaluation.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/json/enums.hpp"
#include "vorel/json/record.hpp"
#include "vorel/json/value.hpp"

namespace vorel::sdk {

enum class PluginKind : std::uint8_t {
  Engine,
  Processor,
  ImageGen,
  CloudProvider,
  Visualizer,
  UiPack,
  Skin,
  Training,
};
constexpr auto json_enum(std::type_identity<PluginKind>) {
  return json::enum_texts("engine", "processor", "image-gen", "cloud-provider", "visualizer",
                          "ui-pack", "skin", "training");
}

enum class AssetSourceKind : std::uint8_t { Vendor, Gcs, Bundled };
constexpr auto json_enum(std::type_identity<AssetSourceKind>) {
  return json::enum_texts("vendor", "gcs", "bundled");
}
// The name used in log fields ("Vendor", "Gcs", "Bundled").
std::string_view asset_source_kind_log_name(AssetSourceKind k);

enum class AssetUnpack : std::uint8_t { Zip };
constexpr auto json_enum(std::type_identity<AssetUnpack>) {
  return json::enum_texts("zip");
}

enum class AssetAccelerator : std::uint8_t { Cuda, Vulkan, Metal };
constexpr auto json_enum(std::type_identity<AssetAccelerator>) {
  return json::enum_texts("cuda", "vulkan", "metal");
}

enum class SlotId : std::uint8_t {
  LibraryToolbar,
  LibrarySidebar,
  TrackRowRight,
  TrackDetailTab,
  WaveformViewer,
  GenerateAdvanced,
  SettingsSection,
};
constexpr auto json_enum(std::type_identity<SlotId>) {
  return json::enum_texts("library.toolbar", "library.sidebar", "track.row.right",
                          "track.detail.tab", "waveform.viewer", "generate.advanced",
                          "settings.section");
}

struct AssetSource {
  AssetSourceKind kind = AssetSourceKind::Vendor;
  std::string url;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<AssetSource>) {
  using namespace vorel::json;
  using R = AssetSource;
  return record<R>("AssetSource", field("kind", &R::kind), field("url", &R::url))
      .keep_unknown_keys(&R::extra);
}

struct PluginAsset {
  std::string path;  // relative, "/" separated, inside the version folder
  std::string sha256;
  double bytes = 0;  // 0: no size declared
  std::vector<AssetSource> sources;
  std::optional<bool> executable;
  std::optional<AssetUnpack> unpack;
  std::optional<std::vector<std::string>> platforms;  // platform entries
  std::optional<std::vector<AssetAccelerator>> accel;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<PluginAsset>) {
  using namespace vorel::json;
  using R = PluginAsset;
  return record<R>("PluginAsset", field("path", &R::path), field("sha256", &R::sha256),
                   field("bytes", &R::bytes, kEcmaNumber), field("sources", &R::sources),
                   field("executable", &R::executable), field("unpack", &R::unpack),
                   field("platforms", &R::platforms), field("accel", &R::accel))
      .keep_unknown_keys(&R::extra);
}

// A per-platform replacement of the executable's `bin` and `args`. Keys it
// does not know are dropped. In the array form (as in every plain record
// here) a nullable field may be left off the end.
struct ExecutableOverride {
  std::vector<std::string> platforms;
  std::optional<std::string> bin;
  std::optional<std::vector<std::string>> args;
  friend bool operator==(const ExecutableOverride&, const ExecutableOverride&) = default;
};
constexpr auto json_record(std::type_identity<ExecutableOverride>) {
  using namespace vorel::json;
  using R = ExecutableOverride;
  return record<R>("ExecutableOverride", field("platforms", &R::platforms),
                   field("bin", &R::bin, kMayBeLeftOff), field("args", &R::args, kMayBeLeftOff));
}

struct ExecutableSpec {
  std::string bin;  // relative, "/" separated, inside the version folder
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> port_arg;        // absent: "--port"
  std::optional<std::string> session_env;     // absent: "VOREL_SESSION"
  std::optional<std::string> health_path;     // absent: "/health"
  std::optional<double> health_timeout_ms;    // absent: 5000
  std::optional<double> idle_unload_minutes;  // absent: never
  std::optional<std::vector<ExecutableOverride>> platforms;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<ExecutableSpec>) {
  using namespace vorel::json;
  using R = ExecutableSpec;
  return record<R>("ExecutableSpec", field("bin", &R::bin), field("args", &R::args),
                   field("portArg", &R::port_arg), field("sessionEnv", &R::session_env),
                   field("healthPath", &R::health_path),
                   field("healthTimeoutMs", &R::health_timeout_ms, kEcmaNumber),
                   field("idleUnloadMinutes", &R::idle_unload_minutes, kEcmaNumber),
                   field("platforms", &R::platforms))
      .keep_unknown_keys(&R::extra);
}

struct EnginePreset {
  std::string id;
  std::string name;
  double min_vram_mb = 0;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<EnginePreset>) {
  using namespace vorel::json;
  using R = EnginePreset;
  return record<R>("EnginePreset", field("id", &R::id), field("name", &R::name),
                   field("minVramMb", &R::min_vram_mb, kEcmaNumber))
      .keep_unknown_keys(&R::extra);
}

struct SlotRegistration {
  SlotId slot = SlotId::LibraryToolbar;
  std::string entry;  // relative path inside the version folder
  std::optional<double> priority;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<SlotRegistration>) {
  using namespace vorel::json;
  using R = SlotRegistration;
  return record<R>("SlotRegistration", field("slot", &R::slot), field("entry", &R::entry),
                   field("priority", &R::priority, kEcmaNumber))
      .keep_unknown_keys(&R::extra);
}

struct PluginAuthor {
  std::string name;
  std::optional<std::string> url;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<PluginAuthor>) {
  using namespace vorel::json;
  using R = PluginAuthor;
  return record<R>("PluginAuthor", field("name", &R::name), field("url", &R::url))
      .keep_unknown_keys(&R::extra);
}

struct CloudProviderRef {
  json::CloudProviderId id = json::CloudProviderId::Openrouter;
  json::Object extra;
};
constexpr auto json_record(std::type_identity<CloudProviderRef>) {
  using namespace vorel::json;
  using R = CloudProviderRef;
  return record<R>("CloudProviderRef", field("id", &R::id)).keep_unknown_keys(&R::extra);
}

// An engine protocol version: any JSON number that is a whole value from 0 to
// 255 (2, 2.0 and 2e0 read alike), written as an integer.
struct ProtocolVersion {
  std::uint8_t value = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

}  // namespace vorel::sdk

template <>
struct vorel::json::Codec<vorel::sdk::ProtocolVersion> {
  static Value to_value(const vorel::sdk::ProtocolVersion& v, unsigned) {
    return Value(static_cast<std::uint64_t>(v.value));
  }
  static bool read_text(TextReader& r, vorel::sdk::ProtocolVersion& out, unsigned);
  static bool read_value(const Value& v, vorel::sdk::ProtocolVersion& out, unsigned, Error& err);
};

namespace vorel::sdk {

struct EngineManifestSection {
  ProtocolVersion protocol_version;
  std::string descriptor_asset;  // path of the signed descriptor in the version folder
  json::EngineExecution execution = json::EngineExecution::LocalSidecar;
  std::optional<json::AdapterIngress> adapter_ingress;
  friend bool operator==(const EngineManifestSection&, const EngineManifestSection&) = default;
};
constexpr auto json_record(std::type_identity<EngineManifestSection>) {
  using namespace vorel::json;
  using R = EngineManifestSection;
  return record<R>("EngineManifestSection", field("protocolVersion", &R::protocol_version),
                   field("descriptorAsset", &R::descriptor_asset),
                   field("execution", &R::execution),
                   field("adapterIngress", &R::adapter_ingress, kMayBeLeftOff));
}

struct ModelLicenseNotice {
  std::string spdx;
  std::string model;
  std::string summary;
  std::string terms_url;
  std::string revision;
  friend bool operator==(const ModelLicenseNotice&, const ModelLicenseNotice&) = default;
};
constexpr auto json_record(std::type_identity<ModelLicenseNotice>) {
  using namespace vorel::json;
  using R = ModelLicenseNotice;
  return record<R>("ModelLicenseNotice", field("spdx", &R::spdx), field("model", &R::model),
                   field("summary", &R::summary), field("termsUrl", &R::terms_url),
                   field("revision", &R::revision));
}

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  PluginKind kind = PluginKind::Engine;
  std::string host_min_version;
  std::optional<std::vector<std::string>> platforms;
  std::vector<std::string> capabilities;
  std::optional<std::vector<SlotRegistration>> slots;
  std::vector<PluginAsset> assets;
  std::optional<ExecutableSpec> executable;
  std::optional<std::vector<EnginePreset>> presets;
  std::optional<EngineManifestSection> engine;
  std::optional<json::Object> config_schema;
  std::optional<contract::ProcessorEvaluationV1> evaluation;
  std::optional<CloudProviderRef> cloud_provider;
  std::string license;
  std::optional<std::vector<ModelLicenseNotice>> model_licenses;
  PluginAuthor author;
  std::optional<std::string> bug_url;
  json::Object extra;  // undeclared top-level members, first-occurrence order
};
constexpr auto json_record(std::type_identity<PluginManifest>) {
  using namespace vorel::json;
  using R = PluginManifest;
  return record<R>("PluginManifest", field("id", &R::id), field("name", &R::name),
                   field("version", &R::version), field("kind", &R::kind),
                   field("hostMinVersion", &R::host_min_version), field("platforms", &R::platforms),
                   field("capabilities", &R::capabilities), field("slots", &R::slots),
                   field("assets", &R::assets), field("executable", &R::executable),
                   field("presets", &R::presets), field("engine", &R::engine),
                   field("configSchema", &R::config_schema), field("evaluation", &R::evaluation),
                   field("cloudProvider", &R::cloud_provider), field("license", &R::license),
                   field("modelLicenses", &R::model_licenses), field("author", &R::author),
                   field("bugUrl", &R::bug_url))
      .keep_unknown_keys(&R::extra);
}

// A failed read: message, and 1-based line and column (0 when read from a
// parsed value). text() gives "<message> at line L column C".
using ManifestReadError = json::Error;

std::expected<PluginManifest, ManifestReadError> parse_plugin_manifest(std::string_view bytes);
std::expected<PluginManifest, ManifestReadError> plugin_manifest_from_value(const json::Value& v);
json::Value plugin_manifest_to_json(const PluginManifest& m);

// An independent deep copy; writes out the same JSON as its source.
PluginManifest clone_plugin_manifest(const PluginManifest& m);

// The object `o` without the members named in `keys` (first occurrence
// order kept). Used to split declared members from the ones a record keeps.
json::Object object_without_keys(const json::Object& o, std::span<const std::string_view> keys);

}  // namespace vorel::sdk
