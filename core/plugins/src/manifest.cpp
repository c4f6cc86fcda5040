/*
 * Answers small questions about a plugin manifest: the text for its kind, and whether it qualifies
 * as a v2 engine or a stem separator.
 */
#include "vorel/plugins/manifest.hpp"

#include <algorithm>

#include "vorel/json/codec.hpp"

namespace vorel::plugins {

// The enum value indexes the text table directly, so enumerator order and table order must match.
std::string_view plugin_kind_text(PluginKind kind) {
  return json::kEnumTexts<PluginKind>[static_cast<std::size_t>(kind)];
}

bool is_engine_v2(const PluginManifest& manifest) {
  return manifest.engine && manifest.engine->protocol_version.value == 2;
}

bool is_stem_separator(const PluginManifest& manifest) {
  return manifest.kind == PluginKind::Processor && manifest.executable.has_value() &&
         std::find(manifest.capabilities.begin(), manifest.capabilities.end(), "stem-split") !=
             manifest.capabilities.end();
}

}  // namespace vorel::plugins
