#pragma once

// Failures of the Core server: a start or stop that failed (ServerError) and a
// verb registration that was refused (VerbRegistryError). Their texts reach the
// page when the Core cannot start, so they are fixed.

#include <string>

namespace vorel::server {

// The shortest bearer token (or shell secret) accepted from a caller.
inline constexpr std::size_t kMinTokenLength = 32;

struct ServerError {
  enum class Kind { NotLoopback, BadToken, Bind, Serve, TaskJoin };
  Kind kind = Kind::Serve;
  std::string addr;    // socket address text (NotLoopback, Bind)
  std::string detail;  // the underlying error's own text (Bind, Serve, TaskJoin)

  // snake_case code of the kind ("not_loopback", "bad_token", ...).
  std::string code() const;
  // "refusing to bind 0.0.0.0:0: Core only listens on loopback", ...
  std::string text() const;
};

struct VerbRegistryError {
  enum class Kind { InvalidName, Duplicate };
  Kind kind = Kind::InvalidName;
  std::string name;  // Duplicate only

  std::string code() const;  // "invalid_name" or "duplicate"
};

// "channel name is invalid" or "Attempted to register a second handler for '<name>'".
std::string verb_registry_error_text(const VerbRegistryError& e);
inline std::string fmt_verb_registry_error(const VerbRegistryError& e) {
  return verb_registry_error_text(e);
}

}  // namespace vorel::server
