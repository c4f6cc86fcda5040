#pragma once

// Text helpers of the host. UTF-8 validity and Unicode white-space trimming
// are in vorel/json/utf8.hpp.

#include <string_view>

namespace vorel::host {

// The first run of characters that are not Unicode white space (White_Space
// property).
std::string_view first_unicode_word(std::string_view s);

}  // namespace vorel::host
