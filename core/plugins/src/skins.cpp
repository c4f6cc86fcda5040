/*
 * Collects the installed skins into one JSON array. For each active, host-compatible plugin of
 * kind Skin it picks a descriptor from the manifest's assets, validates it, and adds its tokens
 * and style sheet. A plugin that fails before the style sheet step is left out and the rest are
 * still returned, while an unreadable style sheet costs only the css field. Descriptors and style
 * sheets are both read through read_text_under, and style sheets then pass through clean_skin_css.
 */
#include "vorel/plugins/skins.hpp"

#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/plugins/registry.hpp"
#include "vorel/plugins/staging.hpp"
#include "vorel/sdk/validate.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::plugins {

namespace {
constexpr std::string_view kSkinsLogTarget = "vorel_plugins::installed_skins";
constexpr std::size_t kCssLimit = 65536;
constexpr std::string_view kStripped = "/* remote import stripped */";

// word must be given in lower case, because only s is folded, and only its ASCII letters. A word
// that would run past the end of s does not match.
bool ieq_at(std::string_view s, std::size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}
}  // namespace

std::string clean_skin_css(std::string_view text) {
  std::size_t units = 0;
  std::size_t end = 0;
  // The limit counts UTF-16 units, not bytes: an emoji of 4 bytes uses 2 units, and an invalid
  // sequence counts as 1. A character that would pass the limit is left out whole, so the cut
  // never splits a valid one.
  while (end < text.size()) {
    auto ch = json::decode_utf8(text, end);
    std::size_t n = ch.size;
    std::size_t u = ch.valid ? json::utf16_units(ch.cp) : 1;
    if (units + u > kCssLimit) break;
    units += u;
    end += n;
  }
  std::string_view cut = text.substr(0, end);
  std::string out;
  std::size_t pos = 0;
  while (pos < cut.size()) {
    std::size_t at = cut.find('@', pos);
    if (at == std::string_view::npos) break;
    if (!ieq_at(cut, at, "@import")) {
      // The @ is copied as well and the search resumes just after it, so other rules such as
      // @media stay as they are.
      out.append(cut.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    // 7 is the length of "@import". The semicolon goes with the statement, so "a{}@import x;b{}"
    // becomes a{}, the kStripped text, then b{}.
    std::size_t semi = cut.find(';', at + 7);
    if (semi == std::string_view::npos) break;
    out.append(cut.substr(pos, at - pos));
    out.append(kStripped);
    pos = semi + 1;
  }
  out.append(cut.substr(pos));
  return out;
}

// A path that does not join under dir, a file that cannot be read or exceeds 16 MiB, and invalid
// UTF-8 all give nullopt, so callers can only report the text as unreadable.
std::optional<std::string> read_text_under(const std::filesystem::path& dir,
                                           std::string_view relative) {
  auto path = join_under_root(dir, relative);
  if (!path) return std::nullopt;
  // A skin's descriptor or style sheet: anything larger is not a skin's.
  auto text = storage::read_store_file_or_none(*path, 16 << 20);
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

json::Value read_installed_skins(const PluginStoreContext& ctx) {
  json::Array out;
  for (const auto& plugin : list_installed_plugins(ctx)) {
    if (!plugin.current) continue;
    auto manifest = read_plugin_manifest(ctx.root, plugin.id, *plugin.current);
    if (!manifest || !check_plugin_host_compat(*manifest, ctx.host)) continue;
    if (manifest->kind != PluginKind::Skin) continue;
    auto dir = plugin_version_dir(ctx.root, plugin.id, *plugin.current);
    if (!dir) continue;
    // An asset named exactly skin.json wins wherever it is listed; failing that, the first path
    // ending in .json is used. With neither, the plugin is skipped without a log line.
    const PluginAsset* descriptor = nullptr;
    for (const auto& a : manifest->assets)
      if (a.path == "skin.json") {
        descriptor = &a;
        break;
      }
    if (!descriptor)
      for (const auto& a : manifest->assets)
        if (a.path.ends_with(".json")) {
          descriptor = &a;
          break;
        }
    if (!descriptor) continue;
    auto text = read_text_under(*dir, descriptor->path);
    if (!text) {
      storage::log_warn(kSkinsLogTarget, "skin descriptor unreadable", {{"id", plugin.id}});
      continue;
    }
    // skin is set only when validation succeeds. The test on problems below is what keeps an unset
    // skin from being dereferenced, so each failure has to leave at least one problem.
    std::vector<std::string> problems;
    std::optional<sdk::SkinDescriptor> skin;
    if (auto doc = json::parse(*text); !doc) {
      problems.push_back("descriptor is not valid JSON");
    } else if (auto checked = sdk::validate_skin_manifest(*doc, plugin.id + "/skin.json"); !checked) {
      problems = checked.error();
    } else {
      skin = std::move(*checked);
    }
    if (!problems.empty()) {
      std::string joined = "[";
      for (std::size_t i = 0; i < problems.size(); ++i)
        joined += (i ? ", \"" : "\"") + problems[i] + "\"";
      joined += "]";
      storage::log_warn(kSkinsLogTarget, "skin descriptor invalid",
                        {{"id", plugin.id}, {"errors", storage::DebugText{joined}}});
      continue;
    }
    json::Object o;
    // id and version come from the plugin manifest and the name from the descriptor. theme,
    // extends and css are left out when absent, not written as null, while tokens is present even
    // when empty.
    o.push_back("id", json::Value(manifest->id));
    o.push_back("name", json::Value(skin->name));
    o.push_back("version", json::Value(manifest->version));
    if (skin->theme)
      o.push_back("theme", json::Value(*skin->theme == sdk::SkinTheme::Dark ? "dark" : "light"));
    if (skin->extends && !skin->extends->empty()) o.push_back("extends", json::Value(*skin->extends));
    json::Object tokens;
    for (const auto& [k, v] : skin->tokens) tokens.push_back(k, json::Value(v));
    o.push_back("tokens", json::Value(std::move(tokens)));
    if (skin->css && !skin->css->empty()) {
      auto css = read_text_under(*dir, *skin->css);
      if (!css)
        storage::log_warn(kSkinsLogTarget, "skin extras.css unreadable", {{"id", plugin.id}, {"css", *skin->css}});
      else
        o.push_back("css", json::Value(clean_skin_css(*css)));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

}  // namespace vorel::plugins
