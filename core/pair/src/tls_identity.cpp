/*
 * Creates, stores and reloads the key and self-signed certificate that identify the pairing
 * server, and builds a TLS 1.3 server context from them. The private key is kept in the secret
 * store as base64 PKCS#8 and the certificate as cert.der in the service folder. The key decides
 * the identity: a certificate that is missing or does not match is made again for the same key,
 * while an unusable key means a new identity and revoked devices. Failures travel back as
 * PairError values, so ensure_pair_tls_identity must succeed before its result goes to
 * build_pair_tls_config.
 */
#include "vorel/pair/tls_identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>

#include "vorel/pair/codec.hpp"
#include "vorel/pair/service.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/secret_store.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::pair {

namespace {

// Reports the oldest error in OpenSSL's per-thread queue and drops the rest, so a later failure
// cannot pick up a stale message.
std::string ssl_message() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

PairError tls_error(std::string what) {
  return PairError::simple(PairError::Kind::Tls, std::move(what));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A P-256 key from PKCS#8 DER, or null.
Pkey read_p256(const std::string& der) {
  // d2i moves p past the bytes it parsed, which is what the `whole` test below relies on.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  if (!info) {
    ERR_clear_error();
    return nullptr;
  }
  // Trailing bytes make the key unusable: one extra byte after the structure leaves p one short of
  // the end.
  bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  // A rejected key is an ordinary result here, so its errors must not linger for the next
  // ssl_message().
  ERR_clear_error();
  if (!key || !whole || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len)) return nullptr;
  // Two names for the same curve, X9.62's and NIST's; either may be reported.
  if (std::string_view(group) != "prime256v1" && std::string_view(group) != "P-256") return nullptr;
  return key;
}

// With `out` null, i2d allocates the buffer itself, so it has to be released with OPENSSL_free.
// Empty on failure.
std::string spki_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), std::size_t(n));
  OPENSSL_free(out);
  return s;
}

// Gives the unencrypted form that read_p256 parses, so a generated key can be read back later.
// Empty on failure.
std::string to_pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {};
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), std::size_t(n));
  OPENSSL_free(out);
  return s;
}

// Midnight UTC of the capped date of `ms` (+ `years`).
time_t capped_midnight(std::int64_t ms, int years) {
  using namespace std::chrono;
  // First and last millisecond of the years 1 to 9999; a clock value outside them is treated as
  // the 1970 epoch.
  constexpr std::int64_t kMin = -62135596800000LL, kMax = 253402300799999LL;
  if (ms < kMin || ms > kMax) ms = 0;
  auto d = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  year_month_day ymd{d};
  // Day 28 exists in every month, so adding years cannot give an invalid date: 2024-02-29 plus 10
  // years becomes 2034-02-28.
  unsigned day = std::min(unsigned(ymd.day()), 28u);
  year_month_day capped{ymd.year() + std::chrono::years(years), ymd.month(), std::chrono::day(day)};
  return time_t(sys_days(capped).time_since_epoch().count()) * 86400;
}

// A certificate of one P-256 key: anything larger is not one we made.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  return storage::read_store_file_or_none(p, 64 * 1024);
}

PairError store_error(const storage::SecretStoreError& e) {
  return PairError::simple(PairError::Kind::SecretStore,
                           e.kind == storage::SecretStoreError::Kind::Unavailable ? e.detail
                                                                                  : e.text());
}

std::string trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Hashes the public key rather than the certificate, so the fingerprint survives a reissued
// certificate. The 32 digest bytes become 43 characters.
std::expected<std::string, PairError> key_fingerprint(const std::string& pkcs8) {
  Pkey key = read_p256(pkcs8);
  if (!key) return std::unexpected(tls_error("the key is not an ECDSA P-256 key"));
  auto d = storage::Sha256();
  d.update(spki_der(key.get()));
  auto digest = d.finish();
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Returns the certificate as DER and writes nothing; the caller decides when it reaches the disk.
std::expected<std::string, PairError> make_pair_certificate(const std::string& pkcs8,
                                                            PairClock& clock, PairRandom& random) {
  Pkey key = read_p256(pkcs8);
  if (!key) return std::unexpected(tls_error("the key is not an ECDSA P-256 key"));
  std::int64_t now = clock.now_unix_ms();
  X509Ptr x(X509_new());
  if (!x) return std::unexpected(tls_error(ssl_message()));
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  random.fill(serial);
  // With the top bit clear, DER needs no leading zero byte and the serial stays within 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, 16, nullptr);
  ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  // The certificate takes a copy, so the integer is freed here; the same holds for the name, times
  // and extension below.
  X509_set_serialNumber(x.get(), ai);
  ASN1_INTEGER_free(ai);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vorel-pair"), -1, -1, 0);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), name);
  X509_NAME_free(name);
  // Starting a day back lets a peer with a slightly slow clock accept the certificate. At
  // 2025-03-31 15:00 UTC the start is 2025-03-28 00:00 (the 30th, capped) and the end 2035-03-28
  // 00:00.
  ASN1_TIME* nb = ASN1_TIME_set(nullptr, capped_midnight(now - 86'400'000, 0));
  ASN1_TIME* na = ASN1_TIME_set(nullptr, capped_midnight(now, 10));
  bool times = nb && na && X509_set1_notBefore(x.get(), nb) && X509_set1_notAfter(x.get(), na);
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  if (!times) return std::unexpected(tls_error(ssl_message()));
  if (!X509_set_pubkey(x.get(), key.get())) return std::unexpected(tls_error(ssl_message()));
  // TLS clients that check host names look at this extension rather than the CN.
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>("DNS:vorel-pair"));
  if (!san) return std::unexpected(tls_error(ssl_message()));
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above. It returns the
  // signature size, or 0 on failure.
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) return std::unexpected(tls_error(ssl_message()));
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return std::unexpected(tls_error(ssl_message()));
  std::string der(reinterpret_cast<char*>(out), std::size_t(n));
  OPENSSL_free(out);
  return der;
}

std::expected<void, PairError> write_cert_file(const std::filesystem::path& path,
                                               const std::string& der) {
  std::error_code ec;
  auto dir = path.parent_path();
  // Only a folder created here is narrowed to its owner; an existing one keeps its mode.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(PairError::simple(PairError::Kind::Io, ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  storage::AtomicWriteOptions opts;
  opts.mode = 0600;
  if (auto r = storage::write_file_atomic_blocking(path, der, opts); !r)
    return std::unexpected(PairError::simple(PairError::Kind::Io, r.error().text()));
  return {};
}

std::expected<LoadedIdentity, PairError> load_pair_tls_identity(
    const std::filesystem::path& folder, storage::SecretStore& store, PairClock& clock,
    PairRandom& random, const std::function<std::expected<void, PairError>()>& before_store) {
  auto stored = store.get(kTlsKeySecret);
  // A store that cannot be read ends the load, so a passing failure neither replaces the key nor
  // revokes devices.
  if (!stored) return std::unexpected(store_error(stored.error()));
  const auto cert_path = folder / "cert.der";
  if (*stored) {
    // A secret that does not decode, or is not a P-256 key, falls through to the new identity
    // below, just like an absent one.
    auto der = decode_base64_std(trim_ws(**stored));
    Pkey key = der ? read_p256(*der) : nullptr;
    if (key) {
      auto fp = key_fingerprint(*der);
      if (!fp) return std::unexpected(fp.error());
      // Keep cert.der only when it parses as a certificate for this key.
      if (auto bytes = read_file(cert_path)) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes->data());
        X509Ptr cert(d2i_X509(nullptr, &p, long(bytes->size())));
        ERR_clear_error();
        bool whole = p == reinterpret_cast<const unsigned char*>(bytes->data()) + bytes->size();
        // EVP_PKEY_eq can also return negative values, so only exactly 1 counts as a match.
        if (cert && whole && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) == 1)
          return LoadedIdentity{{*bytes, *der, *fp}, false};
      }
      // Same key, new certificate: the fingerprint is unchanged, so before_store is not called and
      // the flag stays false.
      auto cert = make_pair_certificate(*der, clock, random);
      if (!cert) return std::unexpected(cert.error());
      if (auto w = write_cert_file(cert_path, *cert); !w) return std::unexpected(w.error());
      return LoadedIdentity{{*cert, *der, *fp}, false};
    }
  }
  // No usable key: a new identity. Revoke first, then store the key, then the certificate.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(tls_error(ssl_message()));
  std::string der = to_pkcs8(key.get());
  if (der.empty()) return std::unexpected(tls_error(ssl_message()));
  // Made before before_store runs, so a failure up to here leaves devices and the stored secret
  // untouched.
  auto cert = make_pair_certificate(der, clock, random);
  if (!cert) return std::unexpected(cert.error());
  if (before_store) {
    if (auto r = before_store(); !r) return std::unexpected(r.error());
  }
  if (auto s = store.set(kTlsKeySecret, base64_std(der)); !s)
    return std::unexpected(store_error(s.error()));
  // If this write fails the key is already stored, and the next load makes a certificate for it
  // under the same fingerprint.
  if (auto w = write_cert_file(cert_path, *cert); !w) return std::unexpected(w.error());
  auto fp = key_fingerprint(der);
  if (!fp) return std::unexpected(fp.error());
  return LoadedIdentity{{*cert, der, *fp}, true};
}

// The revocation callback runs inside the load, and only when a new key is about to be stored.
std::expected<PairTlsIdentity, PairError> ensure_pair_tls_identity(PairService& service,
                                                                   storage::SecretStore& store) {
  auto loaded = load_pair_tls_identity(service.folder(), store, service.clock(), service.random(),
                                       [&] { return service.revoke_all_devices(RevokeReason::Cert); });
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->identity);
}

namespace {
// The client's list holds names each preceded by a length byte. For 2 "h2" 8 "http/1.1", i goes
// from 0 to 3, where the name matches. The result points into the client's buffer, not a copy.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    // An entry running past the end stops the scan, and the handshake is refused.
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = (unsigned char)len;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // Ends the handshake with an alert. OpenSSL calls this only for clients that send ALPN, so those
  // without it are not refused here.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}
}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, PairError> build_pair_tls_config(
    const PairTlsIdentity& identity) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  if (!SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) ||
      !SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION))
    return std::unexpected(tls_error(ssl_message()));
  // No certificate is requested from the client.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Without cached sessions or tickets there is nothing to resume, so each connection makes a full
  // handshake.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(identity.certificate.data());
  X509Ptr cert(d2i_X509(nullptr, &p, long(identity.certificate.size())));
  Pkey key = read_p256(identity.private_key);
  if (!cert || !key) return std::unexpected(tls_error("the identity cannot be read"));
  // The context takes its own references, so cert and key may be released on return. The last
  // check confirms that they belong together.
  if (SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return std::unexpected(tls_error(ssl_message()));
  SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
  return ctx;
}

}  // namespace vorel::pair
