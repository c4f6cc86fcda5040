#pragma once

// Numbers and text handled exactly as the page's script handles them
// (ECMAScript Number-to-String, StringToNumber, UTF-16 lengths, trimming).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::json {

// Number to text.
std::string js_number_to_string(double x);
void append_js_number(std::string& out, double x);
std::string js_number_to_json_text(double x);
Value js_number_to_json(double x);
Value js_normalize_json(const Value& v);
Object js_normalize_json_map(const Object& o);
Object js_normalize_map_entries(const std::vector<Member>& entries);
std::string to_base36(std::uint64_t n);

// Text to number.
double js_string_to_number(std::string_view text);
double js_number_of_value(const Value& v);

// Strings and value conversions (lengths and cuts in UTF-16 code units).
std::string_view js_trim(std::string_view s);
std::string_view js_trim_end(std::string_view s);
std::size_t js_string_length(std::string_view s);
std::string_view js_truncate(std::string_view s, std::size_t n);
std::string js_slice_utf16(std::string_view s, std::size_t n);
std::string js_collapse_whitespace(std::string_view s);
// String.prototype.toLowerCase: the full Unicode lower-case mapping, final
// sigma in context. Malformed bytes become U+FFFD.
std::string js_to_lower_case(std::string_view s);
std::string strip_invisible_chars(std::string_view s);
std::string clean_prompt_text(std::string_view s, std::size_t n);
std::string encode_uri_component(std::string_view s);
std::string js_string_of_value(const Value& v);
std::string js_string_of_optional_value(const std::optional<Value>& v);
std::string js_value_key(const std::optional<Value>& v);
bool is_valid_slug(std::string_view s);
std::string style_slug(std::string_view name, std::string_view key);

}  // namespace vorel::json
