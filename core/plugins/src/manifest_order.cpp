/*
 * Serialises a plugin manifest to indented JSON, optionally in the key order of a template; the
 * template lends only its order, while the values come from the manifest.
 */
#include "vorel/plugins/manifest_order.hpp"

#include <algorithm>

#include "vorel/json/json.hpp"

namespace vorel::plugins {

json::Value reorder_like_template(const json::Value& t, const json::Value& v) {
  // Arrays are paired by index, so differing lengths fall through to the unchanged return.
  if (t.is_array() && v.is_array() && t.as_array().size() == v.as_array().size()) {
    json::Array out;
    for (std::size_t i = 0; i < v.as_array().size(); ++i)
      out.push_back(reorder_like_template(t.as_array()[i], v.as_array()[i]));
    return json::Value(std::move(out));
  }
  if (t.is_object() && v.is_object()) {
    auto rest = v.as_object().members();
    json::Object out;
    // Each matched key leaves rest, so keys the template lacks end up last in their own order:
    // template {b,a} with {a,c,b} gives {b,a,c}.
    for (const auto& [key, tv] : t.as_object()) {
      auto it = std::find_if(rest.begin(), rest.end(), [&](const auto& m) { return m.key == key; });
      if (it == rest.end()) continue;
      out.push_back(key, reorder_like_template(tv, it->value));
      rest.erase(it);
    }
    for (auto& [key, value] : rest) out.push_back(key, std::move(value));
    return json::Value(std::move(out));
  }
  return v;
}

std::expected<std::string, std::string> manifest_json_bytes(const PluginManifest& manifest,
                                                            const std::optional<json::Value>& tmpl) {
  json::Value v = plugin_manifest_to_json(manifest);
  if (tmpl && !tmpl->is_null()) v = reorder_like_template(*tmpl, v);
  return json::json_to_indented_string(v, 2);
}

}  // namespace vorel::plugins
