#pragma once

// The text of an installed version's `manifest.json`: the record written
// with two-space indentation, its object members in the order of a template
// document (the catalog entry's own `manifest` object) where the template
// has them, else in record order. Pure functions, any thread.

#include <expected>
#include <optional>
#include <string>

#include "vorel/json/value.hpp"
#include "vorel/plugins/manifest.hpp"

namespace vorel::plugins {

// Only object members are reordered; values and array order are V's.
json::Value reorder_like_template(const json::Value& tmpl, const json::Value& v);

// No template (or null): record order. No newline after the last brace.
std::expected<std::string, std::string> manifest_json_bytes(
    const PluginManifest& manifest, const std::optional<json::Value>& tmpl);

}  // namespace vorel::plugins
