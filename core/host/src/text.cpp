/*
 * Cuts the first word out of UTF-8 text at Unicode white space; the result views the caller's
 * memory, which must outlive it.
 */
#include "vorel/host/text.hpp"

#include "vorel/json/utf8.hpp"

namespace vorel::host {

std::string_view first_unicode_word(std::string_view s) {
  std::size_t begin = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const json::Utf8Char c = json::decode_utf8(s, i);
    if (json::is_unicode_white_space(c.cp)) {
      // With two spaces before "ab c", `begin` is 2 and `i` is 4.
      if (begin != std::string_view::npos) return s.substr(begin, i - begin);
    } else if (begin == std::string_view::npos) {
      begin = i;
    }
    i += c.size;
  }
  return begin == std::string_view::npos ? std::string_view{} : s.substr(begin);
}

}  // namespace vorel::host
