/*
 * Strips Unicode white space from both ends of UTF-8 text in one forward pass.
 */
#include "vorel/json/utf8.hpp"

namespace vorel::json {

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (!is_unicode_white_space(c.cp)) {
      if (!seen) begin = i, seen = true;
      // Moves past each non-space character, so inner spaces stay and trailing ones drop.
      end = i + c.size;
    }
    i += c.size;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace vorel::json
