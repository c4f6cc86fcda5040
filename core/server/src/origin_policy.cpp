/*
 * Decides whether a request may proceed, judging by its Host, Origin and fetch-site headers.
 * Configured origins are normalized once when OriginPolicy is built, and request origins go
 * through the same normalize_origin before an exact comparison. classify_request_origin applies
 * the checks in order, and fmt_origin_rejection words the outcome.
 */
#include "vorel/server/origin_policy.hpp"

#include <algorithm>

#include "text.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/server/tokens.hpp"

namespace vorel::server {

std::vector<std::string> default_allowed_origin_texts() {
  std::string s(kShellScheme);
  return {s + "://localhost", "http://" + s + ".localhost", "https://" + s + ".localhost"};
}

std::string normalize_origin(std::string_view origin) {
  std::string_view t = json::trim_unicode_white_space(origin);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return text::lower_ascii(t);
}

OriginPolicy::OriginPolicy(const std::vector<std::string>& configured) {
  for (const auto& entry : configured) {
    std::string n = normalize_origin(entry);
    // "*" is not treated as a wildcard, and "null", which browsers send for opaque origins, cannot
    // be allowed by configuration.
    if (n.empty() || n == "*" || n == "null") continue;
    if (std::find(origins_.begin(), origins_.end(), n) != origins_.end()) continue;
    origins_.push_back(std::move(n));
  }
}

// Expects text already passed through normalize_origin; raw header text could miss on case or a
// trailing slash.
bool OriginPolicy::allows(std::string_view normalized_origin) const {
  return std::find(origins_.begin(), origins_.end(), normalized_origin) != origins_.end();
}

OriginPolicy origin_policy_from_config(const std::vector<std::string>& configured) {
  return OriginPolicy(configured);
}

OriginPolicy default_allowed_origins() {
  return OriginPolicy(default_allowed_origin_texts());
}

std::string_view fmt_origin_rejection(OriginCheck r) {
  switch (r) {
    case OriginCheck::Allowed:
      return "";
    case OriginCheck::HostMissing:
      return "host header is missing";
    case OriginCheck::HostNotAllowed:
      return "host is not allowed";
    case OriginCheck::OriginNotAllowed:
      return "origin is not allowed";
    case OriginCheck::CrossSite:
      return "cross-site request is not allowed";
  }
  return "";
}

OriginCheck classify_request_origin(const OriginPolicy& policy,
                                    std::optional<std::string_view> host, std::uint16_t port,
                                    std::optional<std::string_view> origin,
                                    std::optional<std::string_view> fetch_site) {
  if (!host) return OriginCheck::HostMissing;
  if (!loopback_host_allowed(*host, port)) return OriginCheck::HostNotAllowed;
  // When an Origin is present it decides alone, and fetch_site is not consulted.
  if (origin) {
    return policy.allows(normalize_origin(*origin)) ? OriginCheck::Allowed
                                                    : OriginCheck::OriginNotAllowed;
  }
  // With neither header the Host check suffices, which lets in clients that are not browsers.
  if (!fetch_site) return OriginCheck::Allowed;
  std::string site = text::lower_ascii(text::trim_ascii_ws(*fetch_site));
  if (site == "none" || site == "same-origin") return OriginCheck::Allowed;
  // "same-site" ends here too, because a sibling host or another port is not the same origin.
  return OriginCheck::CrossSite;
}

}  // namespace vorel::server
