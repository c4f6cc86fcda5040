#include "vorel/storage/endpoints.hpp"

#include <cstdlib>

#include "vorel/json/utf8.hpp"

// The one build setting every official address derives from.
#ifndef VOREL_OFFICIAL_SITE
#define VOREL_OFFICIAL_SITE "https://vorel.invalid"
#endif

namespace vorel::storage {

std::string official_site() {
  return VOREL_OFFICIAL_SITE;
}

std::string official_api_root() {
  return official_site() + "/api";
}

EndpointSettings endpoint_settings_from_env() {
  EndpointSettings s;
  s.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    std::string text(v);
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
  };
  return s;
}

bool is_official_build(const EndpointSettings& s) {
  if (s.official) return *s.official;
  auto v = s.env ? s.env("VOREL_OFFICIAL_BUILD") : std::nullopt;
  return v && *v == "true";
}

std::optional<std::string> env_override(const EndpointSettings& s, std::string_view name) {
  if (is_official_build(s) || !s.env) return std::nullopt;
  auto v = s.env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string catalog_base_url(const EndpointSettings& s, bool v2) {
  if (auto v = env_override(s, "VOREL_CATALOG_BASE")) return *v;
  return official_api_root() + (v2 ? "/v2" : "/v1");
}

}  // namespace vorel::storage
