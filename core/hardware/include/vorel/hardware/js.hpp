#pragma once

// Number helpers of the probe parsers and of the user-facing memory texts,
// with the page script's reading and rounding rules. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::hardware {

// Leading Unicode white space, an optional sign, then the longest run of
// ASCII digits (the rest ignored). "42abc" -> 42; "-" -> absent.
std::optional<double> parse_int_prefix(std::string_view text);

// From the first character: digits with at most one point; no digit taken
// gives absent (".5" -> 0.5, " 5" -> absent).
std::optional<double> parse_decimal_prefix(std::string_view text);

// One decimal, an exact half rounded up ("0.25" -> "0.3", "12" -> "12.0").
std::string to_fixed1(double x);

// MiB as GB with one decimal and no ".0": 8192 -> "8 GB", 10922 -> "10.7 GB".
std::string vram_gb_text(std::uint64_t mb);

}  // namespace vorel::hardware
