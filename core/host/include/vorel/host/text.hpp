#pragma once

// Small text helpers of the host: UTF-8 validity and Unicode white space.

#include <string_view>

namespace vorel::host {

bool is_valid_utf8(std::string_view s);

// Trims Unicode white space (White_Space property) at both ends.
std::string_view trim_unicode_whitespace(std::string_view s);

// The first run of characters that are not Unicode white space.
std::string_view first_unicode_word(std::string_view s);

}  // namespace vorel::host
