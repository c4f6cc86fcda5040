/*
 * Makes, vets, extracts and compares access tokens, and checks that a host value names loopback on
 * the expected port. At startup a supplied token is either accepted or refused, and a random one
 * is made only when none was supplied. Presented tokens are read from a bearer header or a
 * WebSocket protocol list. Comparison hashes both sides first, so the constant-time step works on
 * digests of equal size whatever the token lengths.
 */
#include "vorel/server/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "text.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::server {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string hex_lower(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string random_hex_token() {
  std::string bytes = storage::random_bytes(32);
  // Each byte gives two digits, so 32 random bytes become a 64-character token.
  return hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool is_acceptable_token(std::string_view token) {
  if (token.size() < kMinTokenLength) return false;
  for (unsigned char c : token) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, ServerError> resolve_core_token(std::optional<std::string> token) {
  if (!token) return random_hex_token();
  // A token that fails the check is reported as an error and not replaced by a random one, so the
  // caller learns that its setting was not used.
  if (!is_acceptable_token(*token)) {
    return std::unexpected(ServerError{ServerError::Kind::BadToken, {}, {}});
  }
  return std::move(*token);
}

std::optional<std::string> parse_bearer_header(std::string_view value) {
  // Splits at the first space and ignores the case of the scheme: "BEARER  abc " gives "abc". A
  // scheme with nothing but white space after it gives no token.
  auto sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view scheme = value.substr(0, sp);
  if (!text::iequals_ascii(scheme, "bearer")) return std::nullopt;
  std::string_view rest = text::trim_ascii_ws(value.substr(sp + 1));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> bearer_from_ws_protocols(const std::vector<std::string_view>& values) {
  constexpr std::string_view kPrefix = "vorel.bearer.";
  for (std::string_view value : values) {
    // One value with bytes outside header text is skipped whole; the remaining values are still
    // searched.
    if (!text::is_header_text(value)) continue;
    std::size_t start = 0;
    // start may equal size() after a trailing comma; substr then gives an empty piece and does not
    // throw.
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view piece = value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      piece = text::trim_ascii_ws(piece);
      // The first piece with the prefix wins, so "chat, vorel.bearer.abc" gives "abc". The prefix
      // match is case-sensitive.
      if (piece.starts_with(kPrefix)) return std::string(piece.substr(kPrefix.size()));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return std::nullopt;
}

Sha256Digest body_sha256(std::string_view bytes) {
  // Every request hashes its token: fetch the algorithm once and keep one
  // context per thread, so the hot path neither allocates nor takes
  // OpenSSL's provider lock.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  Sha256Digest d{};
  unsigned int len = 0;
  // Initialising resets the thread's context, so nothing from an earlier digest carries over into
  // this one.
  if (md && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), d.data(), &len) == 1) {
    return d;
  }
  storage::Sha256 h;  // the general path, should the cached one be unusable
  h.update(bytes);
  auto raw = h.finish();
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

std::string token_sha256_hex(std::string_view token) {
  auto d = body_sha256(token);
  return hex_lower(d.data(), d.size());
}

bool digests_equal_constant_time(const Sha256Digest& a, const Sha256Digest& b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies, which memcmp or == would
  // not promise.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool token_eq_constant_time(std::string_view a, std::string_view b) {
  return digests_equal_constant_time(body_sha256(a), body_sha256(b));
}

bool loopback_host_allowed(std::string_view host, std::uint16_t port) {
  std::string h = text::lower_ascii(text::trim_ascii_ws(host));
  std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The length test leaves no room between name and port. With port 8080, "localhost:8080" has 9
    // + 5 = 14 characters and passes, while "localhost.example:8080" is longer and fails; a host
    // without a port fails too.
    if (h.size() == name.size() + suffix.size() && h.starts_with(name) && h.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace vorel::server
