/*
 * Maps server and verb-registration failures to a short code for programs and a sentence for
 * people. Both come from the error's kind, with addr, detail or name filled in where the sentence
 * uses them.
 */
#include "vorel/server/error.hpp"

#include <string>

namespace vorel::server {

std::string ServerError::code() const {
  switch (kind) {
    case Kind::NotLoopback:
      return "not_loopback";
    case Kind::BadToken:
      return "bad_token";
    case Kind::Bind:
      return "bind";
    case Kind::Serve:
      return "serve";
    case Kind::TaskJoin:
      return "task_join";
  }
  // Reached when kind matches none of the cases; such a value shares the code of Kind::Serve.
  return "serve";
}

std::string ServerError::text() const {
  switch (kind) {
    case Kind::NotLoopback:
      return "refusing to bind " + addr + ": Core only listens on loopback";
    case Kind::BadToken:
      return "token must be at least " + std::to_string(kMinTokenLength) +
             " characters of [A-Za-z0-9._~-]";
    case Kind::Bind:
      return "could not bind " + addr + ": " + detail;
    case Kind::Serve:
      return "server failed: " + detail;
    case Kind::TaskJoin:
      return "server task did not complete: " + detail;
  }
  return detail;
}

std::string VerbRegistryError::code() const {
  return kind == Kind::InvalidName ? "invalid_name" : "duplicate";
}

// The name is quoted for a duplicate but left out for an invalid name, whose text stays fixed.
std::string verb_registry_error_text(const VerbRegistryError& e) {
  if (e.kind == VerbRegistryError::Kind::InvalidName) return "channel name is invalid";
  return "Attempted to register a second handler for '" + e.name + "'";
}

}  // namespace vorel::server
