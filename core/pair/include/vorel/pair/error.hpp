#pragma once

// The error type of the pairing service and of the LAN server: its texts (as
// logged, or answered by the desktop's pair verbs) and the LAN reply each one
// becomes. Plain values; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorel::pair {

// The LAN error codes, each its own `error` text on the wire.
enum class PairErrorCode {
  PairCodeInvalid,
  PairDenied,
  PairExpired,
  PairRateLimited,
  DeviceRevoked,
  TokenExpired,
  ScopeDenied,
  ApiVersionUnsupported,
};

std::string_view pair_error_code_text(PairErrorCode code);
unsigned pair_error_code_status(PairErrorCode code);

struct PairError {
  enum class Kind {
    Code,
    InvalidRequest,
    NoPrivateAddress,
    NoSuchPendingClaim,
    NoSuchDevice,
    SecretStore,
    UnsupportedVersion,
    NonPrivateBind,
    Bind,
    Tls,
    Io,
    Json,
  };
  Kind kind = Kind::Io;
  PairErrorCode code = PairErrorCode::PairCodeInvalid;  // Code
  // InvalidRequest: the reason; SecretStore/Tls/Io/Json: the message;
  // NonPrivateBind: the address; Bind: "address: error".
  std::string detail;
  std::uint64_t version = 0;  // UnsupportedVersion

  static PairError of(PairErrorCode c) { return {Kind::Code, c, {}, 0}; }
  static PairError invalid(std::string reason) {
    return {Kind::InvalidRequest, {}, std::move(reason), 0};
  }
  static PairError simple(Kind k, std::string detail = {}) { return {k, {}, std::move(detail), 0}; }

  // The text (fmt_pair_error).
  std::string text() const;
  // The LAN reply's status and `error` text.
  unsigned lan_status() const;
  std::string lan_error() const;
  bool is_code(PairErrorCode c) const { return kind == Kind::Code && code == c; }
};

}  // namespace vorel::pair
