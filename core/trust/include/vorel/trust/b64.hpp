#pragma once

// Base64 as the signed documents use it. Pure functions, any thread.

#include <expected>
#include <string>
#include <string_view>

namespace vorel::trust {

// Tolerant decoding: both alphabets at once ("+"/"-" are 62, "/"/"_" 63),
// any other byte skipped, the first "=" ends the input, bits short of a
// whole byte dropped. Never fails.
std::string base64_decode_standard(std::string_view text);

// Strict RFC 4648 decoding (standard alphabet, "=" padding required, length
// a multiple of four, no stray bits); the failure says what was wrong.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

// The text without any Unicode White_Space character (invalid UTF-8 bytes
// are kept as they are).
std::string strip_all_whitespace(std::string_view text);

// White space (Unicode White_Space) removed at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vorel::trust
