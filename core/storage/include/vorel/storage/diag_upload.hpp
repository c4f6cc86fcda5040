#pragma once

// The pieces of a diagnostics upload that need no network: the error with
// its fixed texts, the address rule, the gzip body and the judgement of the
// endpoint's answer. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"

namespace vorel::storage {

struct DiagError {
  enum class Kind { Off, NotInThisBuild, Http, Rejected, Transport, BadAnswer, Bundle, Other };
  Kind kind = Kind::Other;
  std::string detail;       // Rejected/Transport/BadAnswer/Bundle/Other; NotInThisBuild: the message
  std::uint16_t status = 0;  // Http
  std::string text() const;

  static DiagError off() { return {Kind::Off, {}, 0}; }
  static DiagError of(Kind k, std::string d) { return {k, std::move(d), 0}; }
};

inline constexpr std::string_view kDiagHttpsOnlyText =
    "diagnostics endpoint must be an https address";

// Bundles leave only over https; plain http only to this machine's loopback
// (127.0.0.1, [::1], localhost). Anything else: the https-only text.
std::expected<void, std::string> check_diag_address(std::string_view url);

// One gzip stream (no name, no comment, time 0) at `level`.
std::expected<std::string, std::string> gzip_compress(std::string_view data, int level = 6);

// ECMAScript truthiness of an optional value (absent: false).
bool js_truthy(const json::Value* value);

// The endpoint's reference from its answer, or the error it amounts to.
std::expected<std::string, DiagError> judge_diag_answer(std::uint16_t status, std::string_view body);

}  // namespace vorel::storage
