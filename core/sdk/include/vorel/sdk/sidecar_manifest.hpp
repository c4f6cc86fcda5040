#pragma once

// The launch record sidecar supervision starts a plugin from: the plugin's
// id, version, kind text and executable section, derived from a manifest by
// writing it and reading the record back, so it holds the manifest's own
// values in their written form. Plain value; pure functions.

#include <expected>
#include <optional>
#include <string>

#include "vorel/sdk/manifest.hpp"

namespace vorel::sdk {

struct SidecarManifest {
  std::string id;
  std::string version;
  std::string kind;  // the PluginKind text, "engine", "processor", ...
  std::optional<ExecutableSpec> executable;
};
constexpr auto json_record(std::type_identity<SidecarManifest>) {
  using namespace vorel::json;
  using R = SidecarManifest;
  return record<R>("SidecarManifest", field("id", &R::id), field("version", &R::version),
                   field("kind", &R::kind), field("executable", &R::executable))
      .no_array_form();
}

struct SdkError {
  std::string code;     // "not_launchable"
  std::string message;  // names the plugin; shown as the reason a start failed
};

// Fails with "{id} is not a launchable manifest: {error}". Installed
// manifests are read without the validator, so a `bin` (of the section or
// of any override) that is not a relative path inside the plugin folder is
// refused here: the launch joins it onto the version folder. A manifest
// without an executable gives a record without one.
std::expected<SidecarManifest, SdkError> sidecar_manifest_from_plugin(const PluginManifest& m);

}  // namespace vorel::sdk
