/*
 * Turns media addresses into Core paths and holds the header and status rules for passing the
 * answers on. An address comes either as a scheme URI or as a proxy target of the form
 * /secret/scheme/pieces. Both are cut into pieces and meet in media_core_path, which checks each
 * piece it uses before joining it into a path. A nullopt from any step means there is no Core path
 * to ask for. The functions share only constant tables, so they need no locking.
 */
#include "vorel/shell/media.hpp"

#include <openssl/crypto.h>

#include "vorel/json/ascii.hpp"

namespace vorel::shell {

namespace {

// A scheme added here also needs its branch in media_core_path, or its addresses still map to
// nothing.
constexpr std::string_view kSchemes[] = {"vorel-track", "vorel-stem", "vorel-probe"};
// Keep these lowercase: the proxy compares them with "content-length" and "content-range" to
// rewrite both for a joined range.
constexpr std::string_view kCopied[] = {
    "content-type",  "content-length",  "content-range",          "accept-ranges",
    "cache-control", "referrer-policy", "x-content-type-options", "last-modified"};
constexpr HeaderPair kCors[] = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-headers", "range"},
    {"access-control-allow-methods", "GET, HEAD"},
    {"access-control-expose-headers", "content-range, content-length, accept-ranges, content-type"},
};

using json::ascii_lower;

// Empty pieces are dropped, so "/a//b/" gives a and b.
std::vector<std::string> split_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

// The first piece is lowercased because the other URI form carries it as the host, which is
// lowercased too; the later pieces keep their case.
std::optional<ParsedMediaUri> from_pieces(std::vector<std::string> pieces) {
  if (pieces.empty()) return std::nullopt;
  ParsedMediaUri parsed{ascii_lower(pieces.front()), {}};
  parsed.pieces.assign(std::make_move_iterator(pieces.begin() + 1),
                       std::make_move_iterator(pieces.end()));
  return parsed;
}

std::string_view strip_query(std::string_view s) {
  return s.substr(0, s.find_first_of("?#"));
}

}  // namespace

std::span<const std::string_view> media_schemes() {
  return kSchemes;
}

std::optional<ParsedMediaUri> parse_media_uri(std::string_view scheme, std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = strip_query(uri.substr(sep + 3));
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  std::string host = ascii_lower(authority);
  auto pieces = split_pieces(path);
  if (host == "localhost" || host == std::string(scheme) + ".localhost") {
    return from_pieces(std::move(pieces));
  }
  return ParsedMediaUri{std::move(host), std::move(pieces)};
}

// Percent signs and slashes are refused, and so are the dot names, so a piece cannot change the
// shape of the Core path it is joined into.
bool is_media_piece(std::string_view piece) {
  if (piece.empty() || piece.size() > 128 || piece == "." || piece == "..") return false;
  for (char c : piece) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Only stem looks at the later pieces and needs exactly two; track and probe ignore them.
std::optional<std::string> media_core_path(std::string_view scheme, const ParsedMediaUri& parsed) {
  if (!is_media_piece(parsed.first)) return std::nullopt;
  if (scheme == "vorel-track") return "/v1/media/track/" + parsed.first;
  if (scheme == "vorel-probe") return "/v1/media/probe/" + parsed.first;
  if (scheme == "vorel-stem") {
    if (parsed.pieces.size() != 2 || !is_media_piece(parsed.pieces[0]) ||
        !is_media_piece(parsed.pieces[1])) {
      return std::nullopt;
    }
    return "/v1/media/stem/" + parsed.first + "/" + parsed.pieces[0] + "/" + parsed.pieces[1];
  }
  return std::nullopt;
}

std::optional<std::string> media_scheme_to_core_path(std::string_view scheme,
                                                     std::string_view uri) {
  auto parsed = parse_media_uri(scheme, uri);
  if (!parsed) return std::nullopt;
  return media_core_path(scheme, *parsed);
}

bool shows_proxy_secret(std::string_view secret, std::string_view target) {
  std::string_view path = strip_query(target);
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  auto slash = path.find('/');
  // The secret must be followed by a slash; parse_proxy_path relies on this when it skips past it.
  if (slash == std::string_view::npos) return false;
  std::string_view given = path.substr(0, slash);
  // Sizes are compared first because CRYPTO_memcmp reads secret.size() bytes from both; its time
  // does not tell where they differ. An empty secret matches nothing.
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::optional<ProxyTarget> parse_proxy_path(std::string_view secret, std::string_view target) {
  if (!shows_proxy_secret(secret, target)) return std::nullopt;
  std::string_view path = strip_query(target);
  path.remove_prefix(1);
  path.remove_prefix(path.find('/') + 1);
  auto slash = path.find('/');
  std::string scheme(path.substr(0, slash));
  std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
  bool known = false;
  for (auto s : kSchemes) known = known || s == scheme;
  if (!known) return std::nullopt;
  auto parsed = from_pieces(split_pieces(rest));
  if (!parsed) return std::nullopt;
  auto core = media_core_path(scheme, *parsed);
  if (!core) return std::nullopt;
  return ProxyTarget{std::move(scheme), std::move(*core)};
}

// Line breaks are refused, since the value is put into the request to the Core; an empty value
// passes.
bool is_forwardable_range(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

bool is_passed_media_status(unsigned status) {
  return status == 200 || status == 206 || status == 404 || status == 405 || status == 416;
}

std::span<const std::string_view> copied_media_headers() {
  return kCopied;
}

// Bytes above 127 pass here, unlike in is_forwardable_range; read as signed char they would be
// negative and fail the test below 32.
bool is_copyable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::span<const HeaderPair> media_cors_headers() {
  return kCors;
}

}  // namespace vorel::shell
