#pragma once

// Which browser origins may call the Core, and the per-request check of Host,
// Origin and Sec-Fetch-Site that runs before any token is looked at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::server {

// The custom scheme under which the desktop shell serves the embedded page.
// ("vorel" itself is taken by pairing links.)
inline constexpr std::string_view kShellScheme = "vorel-app";

// "vorel-app://localhost", "http://vorel-app.localhost", "https://vorel-app.localhost".
std::vector<std::string> default_allowed_origin_texts();

class OriginPolicy {
 public:
  OriginPolicy() = default;
  explicit OriginPolicy(const std::vector<std::string>& configured);
  const std::vector<std::string>& origins() const { return origins_; }
  bool allows(std::string_view normalized_origin) const;

 private:
  std::vector<std::string> origins_;
};

OriginPolicy origin_policy_from_config(const std::vector<std::string>& configured);
OriginPolicy default_allowed_origins();

// Trim (Unicode white space), drop every trailing "/", lower-case ASCII.
std::string normalize_origin(std::string_view origin);

enum class OriginCheck { Allowed, HostMissing, HostNotAllowed, OriginNotAllowed, CrossSite };

// "host header is missing", "host is not allowed", "origin is not allowed",
// "cross-site request is not allowed" ("" for Allowed).
std::string_view fmt_origin_rejection(OriginCheck r);

OriginCheck classify_request_origin(const OriginPolicy& policy,
                                    std::optional<std::string_view> host, std::uint16_t port,
                                    std::optional<std::string_view> origin,
                                    std::optional<std::string_view> fetch_site);

}  // namespace vorel::server
