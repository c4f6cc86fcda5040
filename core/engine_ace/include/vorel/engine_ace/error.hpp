#pragma once

// The failure record of the ACE-Step engine driver: a snake_case code and an
// English message. Provider operations reduce it to its message; a take that
// fails after it started keeps both as its JobError.
//
// Plain value: no identity, no threads, copy freely.

#include <string>
#include <string_view>

namespace vorel::engine_ace {

struct AceEngineError {
  std::string code;
  std::string message;

  // Both texts fixed by the caller.
  static AceEngineError make(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
  }
  // A failure from outside the driver (transport, JSON, library): "engine_error".
  static AceEngineError engine(std::string message) { return {"engine_error", std::move(message)}; }

  friend bool operator==(const AceEngineError&, const AceEngineError&) = default;
};

// Fixed texts of the provider operations.
inline constexpr std::string_view kNoEnginePlugin = "no engine plugin installed";
inline constexpr std::string_view kNoEngineInstalled = "no engine installed — install the engine pack first";
inline constexpr std::string_view kEngineNotRunning = "the engine is not running";
inline constexpr std::string_view kPropsTimedOut = "engine /props timed out";
inline constexpr std::string_view kNoTurboProfile = "engine /props has no validated installed turbo profile";

}  // namespace vorel::engine_ace
