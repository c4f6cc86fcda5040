#pragma once

// The plugin manifest document (`manifest.json` of an installed version) as
// the plugin store and the host services read it: core/sdk's record, reader,
// writer and platform rules, named here, plus the few questions the host
// asks of a manifest. Plain values.

#include <string_view>

#include "vorel/plugins/sidecar_manifest.hpp"
#include "vorel/sdk/manifest.hpp"
#include "vorel/sdk/platform.hpp"
#include "vorel/sdk/sidecar_manifest.hpp"

namespace vorel::plugins {

using sdk::parse_plugin_manifest;
using sdk::plugin_manifest_to_json;
using sdk::plugin_platform_check;
using sdk::plugin_supported_platforms;
using sdk::PluginAsset;
using sdk::PluginKind;
using sdk::PluginManifest;
using sdk::sidecar_manifest_from_plugin;

std::string_view plugin_kind_text(PluginKind kind);

// The manifest has an engine section speaking protocol version 2.
bool is_engine_v2(const PluginManifest& manifest);

// A processor that declares the "stem-split" capability and has a program
// to launch (without one it never answers).
bool is_stem_separator(const PluginManifest& manifest);

}  // namespace vorel::plugins
