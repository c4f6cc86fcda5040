#pragma once

// Bearer tokens, shell secrets and the text checks around them. Secrets that a
// client presents are compared through their SHA-256 digests in constant time.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/server/error.hpp"

namespace vorel::server {

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
std::string random_hex_token();

// No token: a fresh random_hex_token(). A given token must have at least 32
// characters, each from A-Z a-z 0-9 - . _ ~; otherwise BadToken.
std::expected<std::string, ServerError> resolve_core_token(std::optional<std::string> token);
bool is_acceptable_token(std::string_view token);

// "Bearer <token>": scheme compared ignoring ASCII case, token trimmed; none
// when there is no space, the scheme differs, or the rest is blank.
std::optional<std::string> parse_bearer_header(std::string_view value);

// The first "vorel.bearer.<token>" entry across the Sec-WebSocket-Protocol
// values (values with bytes outside TAB and 0x20-0x7E are skipped). The first
// entry with the prefix decides, even when its token is empty.
std::optional<std::string> bearer_from_ws_protocols(const std::vector<std::string_view>& values);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest body_sha256(std::string_view bytes);
std::string token_sha256_hex(std::string_view token);
bool digests_equal_constant_time(const Sha256Digest& a, const Sha256Digest& b);
bool token_eq_constant_time(std::string_view a, std::string_view b);

// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" after trimming and
// ASCII lower-casing; anything else is refused.
bool loopback_host_allowed(std::string_view host, std::uint16_t port);

}  // namespace vorel::server
