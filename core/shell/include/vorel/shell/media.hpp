#pragma once

// Media answers: how a page's media address (a media scheme's URI, or a path
// of the loopback media proxy) becomes a Core media route, and which parts
// of the Core's answer reach the page. Pure functions; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::shell {

// "vorel-track", "vorel-stem", "vorel-probe", in registration order.
std::span<const std::string_view> media_schemes();

struct ParsedMediaUri {
  std::string first;                // ASCII-lower-cased
  std::vector<std::string> pieces;  // the path pieces after it, as written
};

// The URI rule: the host is the first component unless it is "localhost"
// or "<scheme>.localhost", in which case the first path piece is; empty
// pieces are dropped; the query is never looked at.
std::optional<ParsedMediaUri> parse_media_uri(std::string_view scheme, std::string_view uri);

// 1 to 128 of letters, digits, "-", "_", "." and not "." or "..": the only
// pieces that travel to the Core (they reach its path undecoded).
bool is_media_piece(std::string_view piece);

// The Core path for a parsed request: track and probe take `first`
// (further pieces ignored), stem needs exactly two more pieces. Nothing for
// another scheme or a piece that fails is_media_piece.
std::optional<std::string> media_core_path(std::string_view scheme, const ParsedMediaUri& parsed);

// media_core_path over parse_media_uri.
std::optional<std::string> media_scheme_to_core_path(std::string_view scheme, std::string_view uri);

// Whether a proxy request target's first path piece is the secret
// (compared in constant time).
bool shows_proxy_secret(std::string_view secret, std::string_view target);

// A proxy request path "/<secret>/<scheme>/<rest>" (query dropped): the
// scheme and the Core path, when the secret matches (constant time) and the
// rest maps. `rest` is read like a media URI's path with the localhost host.
struct ProxyTarget {
  std::string scheme;
  std::string core_path;
};
std::optional<ProxyTarget> parse_proxy_path(std::string_view secret, std::string_view target);

// A Range or If-Range value made only of visible ASCII and tabs is forwarded.
bool is_forwardable_range(std::string_view value);
// 200, 206, 404, 405 and 416 pass; any other Core status becomes the 404 fallback.
bool is_passed_media_status(unsigned status);
// The Core headers copied to the page, in order.
std::span<const std::string_view> copied_media_headers();
// A header value with no control character other than tab.
bool is_copyable_header_value(std::string_view value);

struct HeaderPair {
  std::string_view name;
  std::string_view value;
};
// The four CORS headers every answer carries, in order.
std::span<const HeaderPair> media_cors_headers();

}  // namespace vorel::shell
