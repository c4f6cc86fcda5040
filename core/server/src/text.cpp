/*
 * Checks UTF-8 and trims Unicode white space from both ends of a view without copying. Both public
 * functions rest on one decoder that returns length 0 for input it refuses: validation fails
 * there, while trimming just stops and keeps the bytes.
 */
#include "text.hpp"

#include <cstdint>

namespace vorel::server::text {

namespace {
// Decodes one code point at `i`; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  // The bounds check comes before the loop because the loop reads up to n - 1 bytes past the lead
  // byte.
  if (n == 0 || i + n > s.size()) return 0;
  cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // decodes to 0xD800.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_ws(std::string_view s) {
  std::uint32_t cp = 0;
  // Front.
  while (!s.empty()) {
    std::size_t n = decode(s, 0, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  // Back: step to the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Walks back over continuation bytes, at most four bytes in all. For 61 E3 80 80, start goes
    // from 3 to 1, and the three bytes of U+3000 are removed.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    std::size_t n = decode(s, start, cp);
    // The decoded length must reach the exact end; in 20 80 the space is one byte long and leaves
    // a stray byte behind it, so trimming stops.
    if (n == 0 || start + n != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace vorel::server::text
