#pragma once

// Small pure helpers of LAN pairing: base64 forms, wall-clock text, the
// private-address rule, the confirmation code (SAS) and constant-time digest
// comparison. Stateless and thread-safe.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::pair {

std::string base64url_nopad(std::string_view bytes);
// Exactly `bytes` bytes in canonical base64url without padding (22 characters
// for 16 bytes); nothing otherwise.
std::optional<std::string> decode_base64url_exact(std::string_view text, std::size_t bytes);
std::string base64_std(std::string_view bytes);
// Standard base64 with canonical "=" padding; nothing when the text is not that.
std::optional<std::string> decode_base64_std(std::string_view text);

// RFC 3339 UTC with three fraction digits and "Z"; out of range: the epoch.
std::string rfc3339_millis(std::int64_t unix_ms);
// Reads the form above (any fraction digits, "Z" or an offset); nothing when it does not parse.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7, fe80::/10; an
// IPv4-mapped IPv6 address by the IPv4 rule.
bool is_private_address(const boost::asio::ip::address& a);
// The peer and bind rule: private, or loopback when `allow_loopback`.
bool peer_admitted(const boost::asio::ip::address& a, bool allow_loopback);
// An IPv4-mapped IPv6 address becomes its IPv4 address; others unchanged.
boost::asio::ip::address canonical_address(const boost::asio::ip::address& a);

// The domain tag that the SAS digest starts with.
inline constexpr std::string_view kSasDomainTag = "vorel-pair/1";
// "DDD DDD" from SHA-256(tag || core_id || fingerprint || code || nonce || device_name).
std::string pairing_sas(std::string_view core_id, std::string_view fingerprint,
                        std::string_view code, std::string_view nonce,
                        std::string_view device_name);

// SHA-256 of both texts compared in constant time.
bool digests_equal(std::string_view a, std::string_view b);

// Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view utf8);

}  // namespace vorel::pair
