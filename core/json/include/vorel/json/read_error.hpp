#pragma once

// The failure texts of the record readers, worded as users and stored
// documents have always seen them:
//   invalid type: string "x", expected u8
//   invalid value: integer `256`, expected u8
//   invalid length 2, expected struct WavFacts with 15 elements
//   unknown variant `LM`, expected one of `lm`, `synth`, `finishing`
//   unknown field `k`, expected `a` or `b`
//   missing field `x`
//   duplicate field `x`

#include <span>
#include <string>
#include <string_view>

namespace vorel::json {

class Value;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_type_of(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

}  // namespace vorel::json
