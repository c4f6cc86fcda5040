/*
 * Decides which plugins, executables and assets go with a platform target. platform_matches is the
 * common test: it compares a list of entries with the target's system name and its "os-arch" text.
 * plugin_supported_platforms supplies the list for both the refusal text and the coverage check.
 * The coverage check then goes through the known targets, narrows the executable and the assets to
 * each supported one, and compares the two.
 */
#include "vorel/sdk/platform.hpp"

#include <algorithm>

namespace vorel::sdk {

namespace {

// Gives at least one piece, so callers may read the first without a test. "linux-x64" gives
// "linux" and "x64", and "linux-" gives "linux" and an empty piece. The pieces are views into the
// caller's text.
std::vector<std::string_view> split_dash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t d = s.find('-');
    out.push_back(s.substr(0, d));
    // This must return before the prefix is removed: npos + 1 wraps to 0, which would remove
    // nothing and loop without end.
    if (d == std::string_view::npos) return out;
    s.remove_prefix(d + 1);
  }
}

bool is_script_name(std::string_view bin) {
  std::string lower(bin);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto ends = [&](std::string_view suffix) {
    // The length test keeps the subtraction below from wrapping when the name is shorter than the
    // suffix.
    return lower.size() >= suffix.size() &&
           std::string_view(lower).substr(lower.size() - suffix.size()) == suffix;
  };
  return ends(".js") || ends(".cjs") || ends(".mjs");
}

}  // namespace

std::array<PlatformTarget, 6> known_platform_targets() {
  return {PlatformTarget{"win32", "x64"},  PlatformTarget{"win32", "arm64"},
          PlatformTarget{"darwin", "x64"}, PlatformTarget{"darwin", "arm64"},
          PlatformTarget{"linux", "x64"},  PlatformTarget{"linux", "arm64"}};
}

PlatformTarget current_platform_target() {
#if defined(__aarch64__)
  return {"linux", "arm64"};
#else
  return {"linux", "x64"};
#endif
}

std::string format_platform_target(const PlatformTarget& t) {
  return t.os + "-" + t.arch;
}

bool platform_matches(const std::optional<std::vector<std::string>>& entries,
                      const PlatformTarget& t) {
  if (!entries || entries->empty()) return true;
  const std::string text = format_platform_target(t);
  return std::any_of(entries->begin(), entries->end(),
                     [&](const std::string& e) { return e == t.os || e == text; });
}

bool is_known_platform_target(std::string_view entry) {
  auto pieces = split_dash(entry);
  // "linux-x64-extra" splits into three pieces and stops here; "linux-" passes this line but fails
  // on its empty architecture below.
  if (pieces.size() > 2) return false;
  if (pieces[0] != "win32" && pieces[0] != "darwin" && pieces[0] != "linux") return false;
  return pieces.size() == 1 || pieces[1] == "x64" || pieces[1] == "arm64";
}

// Gives a name to unknown entries too, since the text may come from an unvalidated manifest:
// "other-x64" becomes "other x64".
std::string platform_display_name(std::string_view entry) {
  auto pieces = split_dash(entry);
  std::string_view os = pieces[0];
  bool has_arch = pieces.size() > 1;
  std::string arch = has_arch ? std::string(pieces[1]) : std::string();
  if (os == "win32") return has_arch ? "Windows " + arch : "Windows";
  if (os == "linux") return has_arch ? "Linux " + arch : "Linux";
  if (os == "darwin") {
    if (!has_arch) return "macOS";
    return arch == "arm64" ? "macOS (Apple Silicon)" : "macOS (Intel)";
  }
  return has_arch ? std::string(os) + " " + arch : std::string(os);
}

std::optional<std::vector<std::string>> plugin_supported_platforms(const PluginManifest& m) {
  // An empty list counts as not declared, so the result is then inferred from the executable.
  if (m.platforms && !m.platforms->empty()) return m.platforms;
  if (!m.executable) return std::nullopt;
  const bool overrides = m.executable->platforms && !m.executable->platforms->empty();
  // A native program without overrides runs only where it was built; packs
  // for this system are built for this computer's target.
  if (!is_script_name(m.executable->bin) && !overrides) {
    return std::vector<std::string>{format_platform_target(current_platform_target())};
  }
  return std::nullopt;
}

std::optional<std::string> plugin_platform_check(const PluginManifest& m, const PlatformTarget& t) {
  auto supported = plugin_supported_platforms(m);
  if (platform_matches(supported, t)) return std::nullopt;
  std::string names;
  // The list can be read here without a test: an absent or empty one matches every target and has
  // already returned above.
  for (const std::string& e : *supported) {
    if (!names.empty()) names += ", ";
    names += platform_display_name(e);
  }
  return m.name + " " + m.version + " is available for " + names + " only; this computer is " +
         platform_display_name(format_platform_target(t)) + ".";
}

ExecutableSpec executable_for_platform(const ExecutableSpec& e, const PlatformTarget& t) {
  ExecutableSpec out = e;
  // Only the copy loses its override list; the loop below still reads the list of e.
  out.platforms.reset();
  if (e.platforms) {
    for (const ExecutableOverride& o : *e.platforms) {
      // An override with an absent or empty platform list matches every target, so entries after
      // it are not reached. A matching override that sets only args keeps the section's bin.
      if (!platform_matches(o.platforms, t)) continue;
      if (o.bin) out.bin = *o.bin;
      if (o.args) out.args = o.args;
      break;
    }
  }
  return out;
}

std::vector<PluginAsset> assets_for_platform(
    const PluginManifest& m, const PlatformTarget& t,
    const std::optional<std::vector<AssetAccelerator>>& accelerators) {
  std::vector<PluginAsset> out;
  for (const PluginAsset& a : m.assets) {
    if (!platform_matches(a.platforms, t)) continue;
    // The filter applies only when both lists are present. An empty accelerators list therefore
    // drops each asset that has an accel list and keeps those without one.
    if (accelerators && a.accel) {
      bool shared = std::any_of(a.accel->begin(), a.accel->end(), [&](AssetAccelerator x) {
        return std::find(accelerators->begin(), accelerators->end(), x) != accelerators->end();
      });
      if (!shared) continue;
    }
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> validate_platform_targets(const PluginManifest& m,
                                                   std::string_view prefix) {
  std::vector<std::string> problems;
  if (!m.executable) return problems;
  const bool any_asset_platforms =
      std::any_of(m.assets.begin(), m.assets.end(),
                  [](const PluginAsset& a) { return a.platforms.has_value(); });
  // A manifest that names no platforms anywhere skips the check. Presence is what counts, so an
  // empty list is enough to turn it on.
  if (!m.platforms && !any_asset_platforms && !m.executable->platforms) return problems;
  auto supported = plugin_supported_platforms(m);
  // For example, a native bin "app" without overrides or a declared list, built on linux-x64,
  // supports linux-x64 alone. If its one asset is marked "win32", no candidate is left for that
  // target and one problem is added.
  for (const PlatformTarget& t : known_platform_targets()) {
    if (!platform_matches(supported, t)) continue;
    ExecutableSpec exe = executable_for_platform(*m.executable, t);
    auto candidates = assets_for_platform(m, t);
    bool found = std::any_of(candidates.begin(), candidates.end(),
                             [&](const PluginAsset& a) { return a.path == exe.bin; });
    if (!found) {
      problems.push_back(std::string(prefix) + ".executable: on " + format_platform_target(t) +
                         " the bin \"" + exe.bin + "\" is not an asset that host downloads");
    }
  }
  return problems;
}

}  // namespace vorel::sdk
