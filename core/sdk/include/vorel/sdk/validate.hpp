#pragma once

// The manifest validator and the two document checks built on it. Each
// takes a parsed JSON value and answers with the typed result or with every
// problem found, each "{path}: {message}", in rule order; none stops at the
// first problem. Paths step "." + key into objects and "[i]" into arrays.
//
// Patterns are RE2, compiled once per process on first use; every function
// here is pure and may run on any thread at once.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/sdk/manifest.hpp"

namespace vorel::sdk {

using Problems = std::vector<std::string>;

std::expected<PluginManifest, Problems> validate_plugin_manifest(const json::Value& v,
                                                                 std::string_view prefix);

// The six patterns, matched against the whole text.
enum class ManifestPattern { ReverseDnsId, Semver, Sha256Hex, HttpsUrl, SpdxId, RevisionToken };
bool matches_pattern(ManifestPattern p, std::string_view text);

// No "..", absolute, drive, UNC, backslash, colon or NUL; no segment ending
// in a blank or ".". Windows forms stay refused: packs are shared across
// platforms.
bool is_relative_plugin_path(std::string_view s);
// At least eight characters whose first eight, ASCII lower-cased, are
// "https://".
bool has_https_prefix(std::string_view s);

// Shared field rules: each adds at most one problem at {path}.{key}.
void check_nonempty_string_field(Problems& out, const json::Object& o, std::string_view key,
                                 std::string_view path);
void check_semver_field(Problems& out, const json::Object& o, std::string_view key,
                        std::string_view path);
void check_optional_string_field(Problems& out, const json::Object& o, std::string_view key,
                                 std::string_view path);
void check_relative_path_field(Problems& out, const json::Object& o, std::string_view key,
                               std::string_view path);
void check_platforms_field(Problems& out, const json::Object& o, std::string_view path);

enum class CatalogChannel { Stable, Beta };

struct CatalogEntry {
  PluginManifest manifest;
  json::Object manifest_json;  // the entry's `manifest` object as given
  std::optional<CatalogChannel> channel;
  std::optional<std::string> published_at;
  json::Object extra;  // the entry's other keys, document order
};

struct ValidatedCatalog {
  int schema_version = 1;
  std::string generated_at;
  std::vector<CatalogEntry> plugins;
  json::Object extra;  // the document's other top-level keys
};

// Paths begin with "catalog".
std::expected<ValidatedCatalog, Problems> validate_public_catalog(const json::Value& doc);
// `schemaVersion`, `generatedAt`, `plugins` (each entry: `manifest` by the
// manifest writer, `channel` and `publishedAt` when present, then its other
// members), then the document's other members.
json::Value validated_catalog_to_json(const ValidatedCatalog& c);

enum class SkinTheme { Dark, Light };

struct SkinDescriptor {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> extends;
  std::optional<std::string> css;
  std::optional<SkinTheme> theme;
  std::map<std::string, std::string> tokens;  // known token names, byte order
};

// Is `name` one of the 60 skin contract token names.
bool is_skin_token_name(std::string_view name);
std::expected<SkinDescriptor, Problems> validate_skin_manifest(const json::Value& doc,
                                                               std::string_view prefix);

}  // namespace vorel::sdk
