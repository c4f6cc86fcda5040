#pragma once

// The trust anchor of signed catalogs and signed indexes: one Ed25519 key
// built into the program. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace vorel::trust {

// The PEM text of the key this program trusts (the built-in one; a test
// program may have replaced it through its test-only hook).
std::string trusted_public_key_pem();

// Parses `pem` (the trusted key when absent), trims the signature text,
// decodes it tolerantly and verifies it over `message`.
bool verify_ed25519_signature(std::string_view message, std::string_view signature_text,
                              const std::optional<std::string>& pem = std::nullopt);
// The same with the trusted key; handed to readers of signed indexes.
bool verify_with_builtin_key(std::string_view message, std::string_view signature_text);

namespace detail {
// Set only by the test-only hook library (testing/test_key.cpp).
void set_trusted_key_override(std::optional<std::string> pem);
}  // namespace detail

}  // namespace vorel::trust
