/*
 * Reads Ed25519 public keys from PEM text and verifies detached signatures with them through
 * libsodium. parse_ed25519_public_pem cuts out the block, decodes it strictly, compares the header
 * bytes and checks the point before it hands out a key. Each path that calls into libsodium runs
 * ensure_sodium first.
 */
#include "vorel/trust/keys.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vorel/trust/b64.hpp"

namespace vorel::trust {

namespace {

// call_once lets any thread come first. A failed initialisation ends the process, as there is no
// way to verify without the library.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

constexpr unsigned char kSpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                           0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

PublicKeyError text_error(std::string m) {
  return PublicKeyError{PublicKeyError::Kind::Text, std::move(m)};
}

}  // namespace

std::string PublicKeyError::text() const {
  return kind == Kind::NotEd25519 ? "not an Ed25519 public key" : message;
}

std::expected<Ed25519PublicKey, PublicKeyError> parse_ed25519_public_pem(std::string_view pem) {
  auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(text_error("no PUBLIC KEY PEM block"));
  auto after = pem.substr(begin + kBegin.size());
  auto end = after.find(kEnd);
  if (end == std::string_view::npos)
    return std::unexpected(text_error("unterminated PUBLIC KEY PEM block"));
  // Line breaks and indentation are legal in PEM, but the strict decoder refuses them, so they go
  // first.
  auto body = strip_all_whitespace(after.substr(0, end));
  auto der = base64_decode_strict(body);
  if (!der) return std::unexpected(text_error("PEM body is not base64: " + der.error()));
  // 12 header bytes and a 32-byte key make 44. The size is tested first so that memcmp stays
  // inside the buffer.
  if (der->size() == 44 && std::memcmp(der->data(), kSpkiPrefix, 12) == 0) {
    ensure_sodium();
    Ed25519PublicKey key;
    std::memcpy(key.bytes.data(), der->data() + 12, 32);
    // Also refuses small-order points and non-canonical encodings; such a
    // key could never verify a signature anyway.
    if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1)
      return std::unexpected(
          text_error("not a valid Ed25519 point: not a canonical point of prime order"));
    return key;
  }
  // The same first byte without the full match is reported as a key of another kind; anything else
  // is a text error.
  if (!der->empty() && static_cast<unsigned char>((*der)[0]) == 0x30)
    return std::unexpected(PublicKeyError{PublicKeyError::Kind::NotEd25519, {}});
  return std::unexpected(text_error("PEM body is not a DER public key"));
}

bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  // libsodium takes a bare pointer and reads a fixed 64 bytes, so the length has to be checked
  // here.
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.bytes.data()) == 0;
}

}  // namespace vorel::trust
