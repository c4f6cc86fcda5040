/*
 * Decides which public key is trusted and verifies signature texts against it. A caller's own PEM
 * wins; without one, the override is used if set, else the built-in key. The PEM is parsed again
 * on each call, so a changed override takes effect at once.
 */
#include "vorel/trust/signature.hpp"

#include <mutex>

#include "vorel/trust/b64.hpp"
#include "vorel/trust/keys.hpp"

namespace vorel::trust {

namespace {

// The project's catalog signing key (public half; the private half is kept
// outside the source tree).
constexpr std::string_view kBuiltinKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAJOKhP1C1ZI7Ul5NoD1ZDJU10/ppXz6ZIQ5SnStmDw5k=\n"
    "-----END PUBLIC KEY-----\n";

// Guards g_override; readers get a copy of the text, so nothing points into it after the lock is
// released.
std::mutex g_override_mutex;
std::optional<std::string> g_override;

}  // namespace

namespace detail {
void set_trusted_key_override(std::optional<std::string> pem) {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(pem);
}
}  // namespace detail

std::string trusted_public_key_pem() {
  std::lock_guard lock(g_override_mutex);
  return g_override ? *g_override : std::string(kBuiltinKey);
}

bool verify_ed25519_signature(std::string_view message, std::string_view signature_text,
                              const std::optional<std::string>& pem) {
  auto key = parse_ed25519_public_pem(pem ? *pem : trusted_public_key_pem());
  // An unreadable key gives the same false as a bad signature.
  if (!key) return false;
  auto sig = base64_decode_standard(trim_unicode_whitespace(signature_text));
  return verify_ed25519(*key, message, sig);
}

bool verify_with_builtin_key(std::string_view message, std::string_view signature_text) {
  return verify_ed25519_signature(message, signature_text, std::nullopt);
}

}  // namespace vorel::trust
