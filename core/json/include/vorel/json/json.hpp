#pragma once

// Parsing and writing JSON text. Two families of writers exist:
//  - the record writers (to_compact_string, to_indented_string): numbers keep
//    their form, floats are written with ".0" or an exponent (3.0, 1e+16);
//  - the ECMAScript writers (json_stringify_value, json_to_indented_string,
//    ordered_json_to_text): every number is written as JavaScript's
//    JSON.stringify writes it (3, 1e+21).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"

namespace vorel::json {

// A failed read. `message` is the fault alone ("trailing characters");
// `line` and `column` are 1-based and 0 when the failure has no position
// (reading a record from a value). text() gives the full message as the
// user sees it: "<message> at line L column C" when there is a position.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text() const;
};

struct ParseOptions {
  // Keep every member of an object even when a key repeats, in text order
  // (for readers that must see or refuse repeats). Off: a repeated key keeps
  // the position of its first occurrence and the value of its last.
  bool keep_duplicate_keys = false;
  // Read every number as an f64 (the library's ordered documents).
  bool numbers_as_double = false;
  // Open arrays and objects allowed at once.
  std::size_t max_depth = 127;
  // The most memory, in bytes, that reading may take: the value's slots, the
  // arrays, objects and string text it allocates, and the reader's own
  // scratch, as estimated while reading (a text of small values costs many
  // times its length). 0: no bound. Going over fails with a message that
  // is_memory_limit_error() tells apart.
  std::size_t max_memory = 0;
};

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// Whether a failed read went over ParseOptions::max_memory ("memory limit of
// N bytes exceeded").
bool is_memory_limit_error(const Error& e);

// Record writers: compact (wire bodies) and indented with a unit of `unit`
// spaces (stored documents; 2 by default, 1 for a few documents).
std::string to_compact_string(const Value& v);
std::string to_indented_string(const Value& v, unsigned unit = 2);
void write_compact(std::string& out, const Value& v);
void write_indented(std::string& out, const Value& v, unsigned unit, unsigned depth = 0);

// ECMAScript layout: JSON.stringify(v, null, width); width 0 is compact.
void json_stringify_value(std::string& out, const Value& v, unsigned width, unsigned depth = 0);
void json_stringify_object(std::string& out, const Object& o, unsigned width, unsigned depth = 0);
std::string json_to_indented_string(const Value& v, unsigned width);

// Appends a JSON string literal with the shared escape rules.
void write_string(std::string& out, std::string_view s);

// Equality of parsed values (see Value::operator==).
bool json_values_equal(const Value& a, const Value& b);

}  // namespace vorel::json
