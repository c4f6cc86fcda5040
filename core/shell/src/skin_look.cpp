/*
 * Works out the window's base colour and whether it is dark from the stored preferences document.
 * skin_look_from_prefs picks a built-in skin by its stored id, then applies a colour override if
 * one is valid. Missing or malformed data ends the search early with the best look found so far,
 * so callers get a usable result for any input.
 */
#include "vorel/shell/skin_look.hpp"

#include <array>
#include <cctype>

#include "vorel/json/json.hpp"

namespace vorel::shell {

namespace {

struct BuiltInSkin {
  std::string_view id;
  std::string_view base;
  bool dark;
};

// The page's built-in skins (its style sheet holds the same values).
constexpr std::array<BuiltInSkin, 4> kSkins = {{
    {"dark-3d", "#020203", true},
    {"light-paper", "#f6f5f1", false},
    {"infernal", "#0a0204", true},
    {"cathedral", "#0e0a05", true},
}};

bool is_hex_colour(std::string_view v) {
  // Accepts "#rgb" and "#rrggbb" only; checking the length first also makes reading v[0] valid for
  // empty input.
  if (v.size() != 7 && v.size() != 4) return false;
  if (v[0] != '#') return false;
  for (char c : v.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Expects a value that passed is_hex_colour. The short form doubles each digit, so "#1af" becomes
// "#11aaff".
std::string long_hex(std::string_view v) {
  if (v.size() == 7) return std::string(v);
  return std::string{'#', v[1], v[1], v[2], v[2], v[3], v[3]};
}

// A value of the wrong type counts as missing, so callers handle both cases with one null test.
const json::Value* string_value(const json::Object& values, std::string_view key) {
  const json::Value* v = values.find(key);
  return v && v->is_string() ? v : nullptr;
}

}  // namespace

SkinLook default_skin_look() {
  return SkinLook{std::string(kSkins[0].base), kSkins[0].dark};
}

SkinLook skin_look_from_prefs(std::string_view prefs_document) {
  SkinLook look = default_skin_look();
  auto doc = json::parse(prefs_document);
  if (!doc || !doc->is_object()) return look;
  const json::Value* values = doc->find("values");
  if (!values || !values->is_object()) return look;
  const json::Value* id = string_value(values->as_object(), "vorel.skin");
  // Without a stored id the first skin applies and its overrides still count. An unknown id leaves
  // this null and returns the default look, ignoring overrides.
  const BuiltInSkin* skin = id ? nullptr : &kSkins[0];
  for (const auto& s : kSkins)
    if (id && s.id == id->as_string()) skin = &s;
  if (!skin) return look;
  look = SkinLook{std::string(skin->base), skin->dark};
  const json::Value* overrides = string_value(values->as_object(), "vorel.skin.overrides");
  if (!overrides) return look;
  // The overrides are a JSON document stored as a string inside the preferences, so they need a
  // second parse; they are keyed by skin id.
  auto all = json::parse(overrides->as_string());
  if (!all || !all->is_object()) return look;
  const json::Value* mine = all->find(skin->id);
  if (!mine || !mine->is_object()) return look;
  const json::Value* base = mine->find("color.bg.base");
  // An override changes the colour alone; the dark flag stays that of the skin.
  if (base && base->is_string() && is_hex_colour(base->as_string()))
    look.base = long_hex(base->as_string());
  return look;
}

// Matches the two words that the page script's reportScheme sends; other text, including different
// case, gives no answer rather than a guess.
std::optional<bool> scheme_is_dark(std::string_view scheme) {
  if (scheme == "dark") return true;
  if (scheme == "light") return false;
  return std::nullopt;
}

}  // namespace vorel::shell
