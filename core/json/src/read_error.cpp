/*
 * Builds the wording of read errors as plain strings, with no position in the text. The functions
 * for unknown names share one_of to list what was accepted, and invalid_type_of has describe_found
 * put the offending value into words before invalid_type frames it. Names go between backticks as
 * they come, without escaping.
 */
#include "vorel/json/read_error.hpp"

#include "vorel/json/text_reader.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`". An empty list would leave a bare
// "one of ", so unknown_variant and unknown_field test for that first.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_type_of(const Value& found, std::string_view expected) {
  return invalid_type(describe_found(found), expected);
}

// `found` is a ready description such as "map", not the raw value.
std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

// For x against a and b: "unknown variant `x`, expected `a` or `b`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out += variant;
  out += '`';
  if (expected.empty()) {
    out += ", there are no variants";
  } else {
    out += ", expected ";
    out += one_of(expected);
  }
  return out;
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  std::string out = "unknown field `";
  out += field;
  out += '`';
  if (expected.empty()) {
    out += ", there are no fields";
  } else {
    out += ", expected ";
    out += one_of(expected);
  }
  return out;
}

std::string missing_field(std::string_view field) {
  std::string out = "missing field `";
  out += field;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view field) {
  std::string out = "duplicate field `";
  out += field;
  out += '`';
  return out;
}

}  // namespace vorel::json
