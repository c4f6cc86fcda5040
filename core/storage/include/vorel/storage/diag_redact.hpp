#pragma once

// Redaction of everything sent to the maker for diagnosis: the diagnostics
// bundle, the captured stream records and the crash text.
//
// redact_text removes, in this order: the live secret values registered in
// the process (secret_registry), the user's home folder when it lies outside
// /home and /Users, secrets of earlier runs by their shape (48 or 64 hex
// digits, "vorel.bearer." subprotocols, X-Vorel-Shell/Claim/Nonce header
// values), then user folder names in Windows and Unix home paths, URL
// queries, bearer tokens, X-Vorel-Session values, provider API keys and long
// dotted tokens. redact_json_strings also blanks creative text (prompts,
// lyrics, captions, notes, file names, titles) below the level "verbose".
//
// Pure functions over their input and the registry; safe on any thread. The
// patterns are compiled once, on first use.

#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/storage/diag_state.hpp"

namespace vorel::storage {

std::string redact_text(std::string_view text);
json::Value redact_json_strings(const json::Value& value, DiagLevel level);

// The process-wide registry of live secret values. Owners add a value when
// they make or read it and remove it when it dies; a value added twice must
// be removed twice. Each registered value becomes "<redacted>" in every
// redacted text and in every Core log line. Thread-safe.
class SecretRegistry {
 public:
  static constexpr std::size_t kMinLength = 8;
  // False (nothing kept) for values shorter than kMinLength.
  static bool add(std::string_view value);
  static void remove(std::string_view value);
  // Registers the value for the rest of the process unless it is already
  // registered (values of the secret store); false when too short.
  static bool hold(std::string_view value);
  // The text with every registered value replaced (longest values first).
  static std::string scrub(std::string text);
  // For tests: forget every value.
  static void clear_for_tests();
};

// Registers a value for the lifetime of the guard.
class ScopedSecret {
 public:
  explicit ScopedSecret(std::string value);
  ~ScopedSecret();
  ScopedSecret(const ScopedSecret&) = delete;
  ScopedSecret& operator=(const ScopedSecret&) = delete;

 private:
  std::string value_;
  bool added_;
};

// For tests: the home folders the home rule uses (normally HOME and the
// password database's entry, read once).
void set_redaction_home_folders_for_tests(std::vector<std::string> folders);

}  // namespace vorel::storage
