/*
 * Works out the base addresses of the program's web services from one build setting, the
 * environment and whether the build is official. Environment overrides count only in unofficial
 * builds; official ones derive the address from the site. A maker service with neither is reported
 * as unavailable.
 */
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
  // Looks the variable up at each call, so later changes to the environment are seen. The name is
  // copied because getenv needs a terminated string; a value that is not valid UTF-8 counts as
  // unset.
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
  // An explicit setting wins over the environment. There only the exact text "true" counts; "1" or
  // "TRUE" leaves the build unofficial.
  if (s.official) return *s.official;
  auto v = s.env ? s.env("VOREL_OFFICIAL_BUILD") : std::nullopt;
  return v && *v == "true";
}

std::optional<std::string> env_override(const EndpointSettings& s, std::string_view name) {
  // This check makes overrides void in official builds for every caller. An empty value counts as
  // unset.
  if (is_official_build(s) || !s.env) return std::nullopt;
  auto v = s.env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string catalog_base_url(const EndpointSettings& s, bool v2) {
  // An override is used whole, so v2 then has no effect. Without one, unofficial builds use the
  // official root too, unlike service_endpoint.
  if (auto v = env_override(s, "VOREL_CATALOG_BASE")) return *v;
  return official_api_root() + (v2 ? "/v2" : "/v1");
}

bool is_unofficial_build(const EndpointSettings& s) {
  return !is_official_build(s);
}

std::string_view maker_service_variable(MakerService service) {
  switch (service) {
    case MakerService::Trainings: return "VOREL_TRAININGS_BASE";
    case MakerService::Diagnostics: return "VOREL_DIAG_ENDPOINT";
    case MakerService::ProcessorLab: return "VOREL_LAB_CATALOG_BASE";
  }
  return {};
}

std::string_view maker_service_path(MakerService service) {
  switch (service) {
    case MakerService::Trainings: return "/v1/trainings";
    case MakerService::Diagnostics: return "/v1/diag.php";
    case MakerService::ProcessorLab: return "/labs";
  }
  return {};
}

std::string ServiceUnavailable::text() const {
  switch (service) {
    case MakerService::Trainings: return "Community uploads are not available in this build.";
    case MakerService::Diagnostics: return "Diagnostics uploads are not available in this build.";
    case MakerService::ProcessorLab: return "The processor lab is not available in this build.";
  }
  return {};
}

std::optional<std::string> service_endpoint(const EndpointSettings& s, MakerService service) {
  if (auto v = env_override(s, maker_service_variable(service))) return v;
  if (is_official_build(s)) return official_api_root() + std::string(maker_service_path(service));
  return std::nullopt;
}

std::expected<std::string, ServiceUnavailable> service_endpoint_opt(const EndpointSettings& s,
                                                                    MakerService service) {
  if (auto v = service_endpoint(s, service)) return std::move(*v);
  return std::unexpected(ServiceUnavailable{service});
}

}  // namespace vorel::storage
