#pragma once

// Text helpers shared by the storage sources.

#include <string>
#include <string_view>

#include "vorel/json/ascii.hpp"

namespace vorel::storage::detail {

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

using json::ascii_iequals;
using json::ascii_lower;

}  // namespace vorel::storage::detail
