#pragma once

// The library's documents as JSON values: every number is an f64, objects
// keep document order, and the text is exactly what JSON.stringify writes.
// These are operations on the one Value type; parse_ordered_json reads with
// numbers_as_double, so a value from it never holds an integer form.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::json {

std::expected<Value, Error> parse_ordered_json(std::string_view text);

// Member lookup; nullptr when `v` is no object or has no such member.
const Value* ordered_json_get(const Value& v, std::string_view key);
const Value* ordered_object_get(const Object& o, std::string_view key);
// Insert-or-replace: an existing key keeps its position and takes `value`.
void ordered_object_insert(Object& o, std::string_view key, Value value);

// Compact (indented off) or indented with `width` spaces per level, numbers
// in the ECMAScript form; NaN and the infinities are written as null.
std::string ordered_json_to_text(const Value& v, bool indented, unsigned width);
void write_ordered_json_text(std::string& out, const Value& v, bool indented, unsigned width,
                             unsigned depth);

// The form a library document value takes inside a record written by the
// record writers: a whole number within 2^53 - 1 becomes an integer (-0 as
// 0), any other number stays a float.
Value ordered_json_for_record(const Value& v);
// A value with every number turned into an f64 (integers to the nearest).
Value ordered_json_from_value(const Value& v);

}  // namespace vorel::json
