/*
 * Maps pairing errors to text and HTTP statuses. PairError::text() gives the full wording with
 * details, while lan_status() and lan_error() give the pair that a LAN reply is built from, and
 * hand coded errors on to the two code tables. Those last two must be changed together, since each
 * chooses by kind on its own.
 */
#include "vorel/pair/error.hpp"

namespace vorel::pair {

std::string_view pair_error_code_text(PairErrorCode code) {
  switch (code) {
    case PairErrorCode::PairCodeInvalid: return "pair_code_invalid";
    case PairErrorCode::PairDenied: return "pair_denied";
    case PairErrorCode::PairExpired: return "pair_expired";
    case PairErrorCode::PairRateLimited: return "pair_rate_limited";
    case PairErrorCode::DeviceRevoked: return "device_revoked";
    case PairErrorCode::TokenExpired: return "token_expired";
    case PairErrorCode::ScopeDenied: return "scope_denied";
    case PairErrorCode::ApiVersionUnsupported: return "api_version_unsupported";
  }
  // Reached just for a value outside the enum; the switch has no default, so compilers can warn
  // when a new code lacks its text.
  return "";
}

unsigned pair_error_code_status(PairErrorCode code) {
  switch (code) {
    case PairErrorCode::PairExpired: return 410;
    case PairErrorCode::PairRateLimited: return 429;
    case PairErrorCode::TokenExpired: return 401;
    case PairErrorCode::ApiVersionUnsupported: return 400;
    // Covers PairCodeInvalid, PairDenied, DeviceRevoked and ScopeDenied; a newly added code also
    // gets 403 unless it is given a case.
    default: return 403;
  }
}

std::string PairError::text() const {
  switch (kind) {
    case Kind::Code: return std::string(pair_error_code_text(code));
    case Kind::InvalidRequest: return "invalid pairing request: " + detail;
    case Kind::NoPrivateAddress: return "no private network address to offer";
    case Kind::NoSuchPendingClaim: return "no such pending claim";
    case Kind::NoSuchDevice: return "no such device";
    case Kind::SecretStore:
      return "pairing is unavailable: the secret store cannot be used (" + detail + ")";
    case Kind::UnsupportedVersion:
      return "devices file version " + std::to_string(version) + " is not supported by this build";
    case Kind::NonPrivateBind:
      return "refusing to bind " + detail + ": the LAN listener only binds private addresses";
    case Kind::Bind: return "could not bind " + detail;
    case Kind::Tls: return "TLS identity: " + detail;
    case Kind::Io:
    case Kind::Json: return detail;
  }
  return detail;
}

unsigned PairError::lan_status() const {
  switch (kind) {
    case Kind::Code: return pair_error_code_status(code);
    case Kind::InvalidRequest: return 400;
    // Same status and text as the DeviceRevoked code, so the phone cannot tell an unknown device
    // from a revoked one.
    case Kind::NoSuchDevice: return 403;
    default: return 500;
  }
}

std::string PairError::lan_error() const {
  switch (kind) {
    case Kind::Code: return std::string(pair_error_code_text(code));
    // Here detail does reach the phone, so it has to be worded for it.
    case Kind::InvalidRequest: return text();
    case Kind::NoSuchDevice: return "device_revoked";
    // The remaining kinds, such as SecretStore, Io or Tls, answer 500 with this fixed text and
    // leave their detail to text().
    default: return "pairing is unavailable";
  }
}

}  // namespace vorel::pair
