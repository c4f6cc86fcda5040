#pragma once

// The LAN server's TLS identity: an ECDSA P-256 key kept in the secret store
// ("pair.tls.key.v1", base64 PKCS#8), a self-signed certificate in
// pairing/cert.der, and the fingerprint (base64url SHA-256 of the
// SubjectPublicKeyInfo) that pairing links carry. Blocking functions (secret
// store round trips, file writes); run them off the runtime's threads.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "vorel/pair/error.hpp"

namespace vorel::storage {
class SecretStore;
}

namespace vorel::pair {

class PairClock;
class PairRandom;
class PairService;

inline constexpr std::string_view kTlsKeySecret = "pair.tls.key.v1";

struct PairTlsIdentity {
  std::string certificate;  // DER
  std::string private_key;  // PKCS#8 DER
  std::string fingerprint;  // 43 characters
};

// The DER of a self-signed certificate (CN and one DNS SAN "vorel-pair",
// validity from the capped date of now-24h to the capped date ten years on,
// 16-byte random serial with the top bit cleared) for the PKCS#8 key.
std::expected<std::string, PairError> make_pair_certificate(const std::string& pkcs8,
                                                            PairClock& clock, PairRandom& random);
// base64url of SHA-256 of the key's SubjectPublicKeyInfo DER.
std::expected<std::string, PairError> key_fingerprint(const std::string& pkcs8);

struct LoadedIdentity {
  PairTlsIdentity identity;
  bool made_anew = false;
};

// Loads the identity or makes a new one. A new key is made only after
// `before_store` succeeded (it revokes the devices), so that a failed
// revocation stores nothing and the next start tries again.
std::expected<LoadedIdentity, PairError> load_pair_tls_identity(
    const std::filesystem::path& folder, storage::SecretStore& store, PairClock& clock,
    PairRandom& random, const std::function<std::expected<void, PairError>()>& before_store = {});

// Loads the identity; when a new key was needed, revokes every active device
// with reason "cert" before the key is stored.
std::expected<PairTlsIdentity, PairError> ensure_pair_tls_identity(PairService& service,
                                                                   storage::SecretStore& store);

// TLS 1.3 only, no client certificate, the one certificate, ALPN "http/1.1"
// (a client offering ALPN without it fails with no_application_protocol).
std::expected<std::shared_ptr<boost::asio::ssl::context>, PairError> build_pair_tls_config(
    const PairTlsIdentity& identity);

// Writes the certificate through the synced atomic write (0600), folder made.
std::expected<void, PairError> write_cert_file(const std::filesystem::path& path,
                                               const std::string& der);

}  // namespace vorel::pair
