#pragma once

// Platform targets: which computers a plugin, its executable overrides and
// its assets are for. A platform entry in a manifest is a bare operating
// system ("linux") or os and architecture joined by "-" ("linux-x64");
// comparisons are exact and case-sensitive. Only "win32", "darwin", "linux"
// with "x64" or "arm64" can match a target; other entries never match (the
// validator refuses them in catalogs).
//
// Every operation takes the target as an argument so callers may pass a
// target other than this computer's. All functions are pure and thread-safe.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/sdk/manifest.hpp"

namespace vorel::sdk {

struct PlatformTarget {
  std::string os;
  std::string arch;
  friend bool operator==(const PlatformTarget&, const PlatformTarget&) = default;
};

// The six recognised targets, in their fixed order.
std::array<PlatformTarget, 6> known_platform_targets();

// This computer: os "linux" with the build's architecture ("x64", "arm64").
PlatformTarget current_platform_target();
// "{os}-{arch}".
std::string format_platform_target(const PlatformTarget& t);
// An absent or empty list admits every target; else an entry must equal the
// target's os or its text form.
bool platform_matches(const std::optional<std::vector<std::string>>& entries,
                      const PlatformTarget& t);
bool is_known_platform_target(std::string_view entry);
// "Windows x64", "Linux", "macOS (Apple Silicon)", ...
std::string platform_display_name(std::string_view entry);
// The declared list, or the one inferred from a native `bin` without
// overrides (this computer's target); no list means every platform.
std::optional<std::vector<std::string>> plugin_supported_platforms(const PluginManifest& m);
// Nothing when the plugin may run on `t`, else the refusal text.
std::optional<std::string> plugin_platform_check(const PluginManifest& m, const PlatformTarget& t);
// The section narrowed to `t`: the first matching override's `bin`/`args`
// replace the section's; the result has no override list.
ExecutableSpec executable_for_platform(const ExecutableSpec& e, const PlatformTarget& t);
// The assets `t` needs, in manifest order. With an accelerator list, an
// asset with an `accel` list is kept only when they share a value.
std::vector<PluginAsset> assets_for_platform(
    const PluginManifest& m, const PlatformTarget& t,
    const std::optional<std::vector<AssetAccelerator>>& accelerators = std::nullopt);
// The coverage check: on every supported target the effective `bin` must be
// an asset that target downloads. Problems as "{prefix}.executable: ...".
std::vector<std::string> validate_platform_targets(const PluginManifest& m,
                                                   std::string_view prefix);

}  // namespace vorel::sdk
