/*
 * Holds the parts of a diagnostics upload that need no network: checking the target address,
 * compressing data and judging the answer. check_diag_address lets https through to any host, but
 * plain http only to this machine. judge_diag_answer turns status and body into either the
 * reference or a DiagError, whose text() gives the message. The functions share no state and need
 * no order of calls among themselves.
 */
#include "vorel/storage/diag_upload.hpp"

#include <zlib.h>

#include <cmath>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::storage {

std::string DiagError::text() const {
  switch (kind) {
    case Kind::Off: return "diagnostics are off \u2014 turn them on in Settings first";
    case Kind::NotInThisBuild: return detail;
    case Kind::Http: return "upload failed: HTTP " + std::to_string(status);
    case Kind::Rejected: return detail;
    case Kind::Transport: return detail;
    case Kind::BadAnswer: return "upload response was not JSON: " + detail;
    case Kind::Bundle: return "could not build the diagnostics bundle: " + detail;
    case Kind::Other: return detail;
  }
  return detail;
}

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only s is folded, so prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}
}  // namespace

std::expected<void, std::string> check_diag_address(std::string_view url) {
  const std::string refused(kDiagHttpsOnlyText);
  bool https = starts_with_ci(url, "https://");
  bool http = !https && starts_with_ci(url, "http://");
  if (!https && !http) return std::unexpected(refused);
  std::string_view rest = url.substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(refused);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::unexpected(refused);
  if (https) return {};
  // With user information the host stands after the @, while the code below takes the text before
  // the first colon as the host.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(refused);
  std::string host;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(refused);
    host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
  } else {
    auto colon = authority.find(':');
    for (char c : authority.substr(0, colon)) host += lower(c);
    // authority now holds just what follows the host: for LocalHost:8080, host is localhost and
    // :8080 is left for the port check.
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (!authority.empty()) {
    if (authority.front() != ':') return std::unexpected(refused);
    for (char c : authority.substr(1))
      if (c < '0' || c > '9') return std::unexpected(refused);
  }
  if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return {};
  return std::unexpected(refused);
}

std::expected<std::string, std::string> gzip_compress(std::string_view data, int level) {
  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper with a bare header (no name, time 0).
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("could not start compression"));
  std::string out;
  // deflate is called once with Z_FINISH, so the buffer must take the whole result; if it did not,
  // the answer would be Z_OK instead of Z_STREAM_END and count as a failure.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t produced = out.size() - z.avail_out;
  // Comes before the check of rc, so that zlib's memory is released on both paths.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("compression failed"));
  out.resize(produced);
  return out;
}

// Follows JavaScript: 0, NaN, null and the empty string are false, while the string "0" and empty
// arrays and objects are true. An absent member is false as well.
bool js_truthy(const json::Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v->as_bool();
    case json::Kind::String: return !v->as_string().empty();
    case json::Kind::Array:
    case json::Kind::Object: return true;
    default: {
      double d = v->to_double();
      return !(d == 0 || std::isnan(d));
    }
  }
}

std::expected<std::string, DiagError> judge_diag_answer(std::uint16_t status, std::string_view body) {
  if (status < 200 || status > 299) {
    DiagError e{DiagError::Kind::Http, {}, status};
    return std::unexpected(e);
  }
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(DiagError::of(DiagError::Kind::BadAnswer, parsed.error().text()));
  if (!parsed->is_object())
    return std::unexpected(DiagError::of(DiagError::Kind::BadAnswer, "not an object"));
  const json::Value* ref = parsed->find("ref");
  // Success needs both a non-empty ref and a truthy ok: a body with ok true, an empty ref and no
  // error ends as "upload rejected".
  if (ref && ref->is_string() && !ref->as_string().empty() && js_truthy(parsed->find("ok")))
    return ref->as_string();
  const json::Value* error = parsed->find("error");
  if (error && !error->is_null())
    return std::unexpected(DiagError::of(DiagError::Kind::Rejected, json::js_string_of_value(*error)));
  return std::unexpected(DiagError::of(DiagError::Kind::Rejected, "upload rejected"));
}

}  // namespace vorel::storage
