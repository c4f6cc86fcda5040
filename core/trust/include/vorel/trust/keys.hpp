#pragma once

// Ed25519 public keys in PEM form and strict signature verification
// (libsodium: S below the group order, small-order keys and R points
// refused). Pure functions, any thread.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace vorel::trust {

struct Ed25519PublicKey {
  std::array<unsigned char, 32> bytes{};
};

struct PublicKeyError {
  enum class Kind { Text, NotEd25519 };
  Kind kind = Kind::Text;
  std::string message;  // Text only
  std::string text() const;
};

// The first "PUBLIC KEY" PEM block of the text, as an Ed25519 key.
std::expected<Ed25519PublicKey, PublicKeyError> parse_ed25519_public_pem(std::string_view pem);

// False unless `signature` is exactly 64 bytes and verifies strictly.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

}  // namespace vorel::trust
