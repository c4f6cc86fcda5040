#pragma once

// The safetensors check every adapter weight file passes before it enters
// the library: the 8-byte little-endian header length, the header (UTF-8
// JSON, objects ordered as an ECMAScript object orders its own properties),
// a closed dtype table and tensors that tile the data area exactly. It reads
// at most 8 + 1,048,576 bytes of a file and never the data area. Success is
// an empty optional; a failure is one English reason sentence.
//
// Pure functions, any thread; the file check blocks on its reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::adapters {

inline constexpr std::uint64_t kSafetensorsMaxHeaderBytes = 1048576;
inline constexpr std::size_t kMaxTensorDims = 8;
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// The reason the file fails, or none.
std::optional<std::string> validate_safetensors_file(const std::filesystem::path& path);
// The same on an open descriptor (read with pread; the offset is untouched).
std::optional<std::string> validate_safetensors_fd(int fd);
// `header` without its byte-order mark; `data_length` = size - 8 - n.
std::optional<std::string> validate_safetensors_header(std::string_view header,
                                                       std::uint64_t data_length);
// An object's entries with repeats merged (first position, last value) and
// array-index keys first, in numeric order.
std::vector<json::Member> js_object_entries(const std::vector<json::Member>& entries);
namespace detail {
// The same order as pointers into `entries` (no copies).
std::vector<const json::Member*> js_object_entry_refs(const std::vector<json::Member>& entries);
}  // namespace detail
// 1 to 10 ASCII digits, no leading zero, at most 4,294,967,294.
bool is_js_array_index(std::string_view key);
// The name as messages show it: ASCII, no apostrophe, at most 64 characters.
std::string tensor_label(std::string_view name);

}  // namespace vorel::adapters
