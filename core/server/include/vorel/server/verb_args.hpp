#pragma once

// Shared steps of verb bodies: reading positional arguments (a position past
// the end reads as null) and turning errors into reply messages.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::server {

// The most memory the arguments of one verb body may take once read (the
// JSON reader's estimate, ParseOptions::max_memory). The 8 MiB body limit
// alone is not enough: read, a body of small values (`[[],[],...]`,
// `[0,0,...]`) costs 15 to 22 times its length.
inline constexpr std::size_t kArgsMemoryLimit = 48 * 1024 * 1024;
// The refusals of a body over kArgsMemoryLimit: argument lists (the Core's
// and the LAN server's verb routes) and a sibling's handoff body.
inline constexpr std::string_view kArgsMemoryMessage =
    "args take more than 48 MiB of memory when read";
inline constexpr std::string_view kHandoffMemoryMessage =
    "verb body takes more than 48 MiB of memory when read";

// The argument at `index`, or null past the end.
const json::Value& arg_at(const json::Array& args, std::size_t index);

// What a page's `Boolean(value)` gives: false for null, false, 0, NaN and the
// empty string, true for anything else (arrays and objects included).
bool js_truthy(const json::Value& v);

// A JSON string gives its text; anything else fails "name is invalid".
std::expected<std::string, std::string> arg_string_name(const json::Array& args, std::size_t index);

// Null or missing gives nothing; a string gives its text; anything else
// fails "<name> is invalid".
std::expected<std::optional<std::string>, std::string> arg_optional_string(const json::Array& args,
                                                                           std::size_t index,
                                                                           std::string_view name);

// The first argument as an engine id: a string of 1 to 128 UTF-16 code units,
// else "engine id is invalid".
std::expected<std::string, std::string> engine_id_argument(const json::Array& args);

// The display text of a JSON read or write failure.
std::string json_error_to_string(const json::Error& e);

}  // namespace vorel::server
