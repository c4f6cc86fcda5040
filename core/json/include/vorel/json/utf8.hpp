#pragma once

// UTF-8 text one code point at a time: well-formedness, decoding, encoding,
// and the two white-space sets in use.
//
// Well-formed means the Unicode definition: no overlong forms, nothing above
// U+10FFFF and no encoded surrogates. Decoding never reads past the end and
// never loops on bad input: a byte that does not start a well-formed sequence
// decodes as U+FFFD of size 1.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorel::json {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at p, 0 when
// the bytes from p (p < end) do not form one.
inline int utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The code point of the len-byte sequence at p, already known to be one.
inline char32_t utf8_code_point(const unsigned char* p, int len) noexcept {
  char32_t cp = len == 1   ? p[0]
                : len == 2 ? (p[0] & 0x1Fu)
                : len == 3 ? (p[0] & 0x0Fu)
                           : (p[0] & 0x07u);
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
  return cp;
}

struct Utf8Char {
  char32_t cp;       // decoded code point; U+FFFD for a malformed byte
  std::size_t size;  // bytes taken from the text (1 to 4)
  bool valid;        // false for a malformed byte
};

namespace detail {
inline Utf8Char decode_utf8(std::string_view s, std::size_t i, bool surrogates) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  int len = utf8_sequence_length(p, end);
  if (len == 0 && surrogates && p[0] == 0xED && end - p >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF &&
      (p[2] & 0xC0) == 0x80) {
    len = 3;
  }
  if (len == 0) return {0xFFFD, 1, false};
  return {utf8_code_point(p, len), static_cast<std::size_t>(len), true};
}
}  // namespace detail

// The character at s[i] (i < s.size()).
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept {
  return detail::decode_utf8(s, i, false);
}

// As decode_utf8, except that a surrogate code point written in three bytes
// decodes as itself, like a lone surrogate of a script string.
inline Utf8Char decode_utf8_with_surrogates(std::string_view s, std::size_t i) noexcept {
  return detail::decode_utf8(s, i, true);
}

inline bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const int len = utf8_sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

// UTF-16 code units of one code point.
inline std::size_t utf16_units(char32_t cp) noexcept {
  return cp >= 0x10000 ? 2 : 1;
}

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The script's WhiteSpace and LineTerminator characters: U+FEFF is one of
// them; U+0085, U+180E and U+200B are deliberately not.
inline bool is_ecma_white_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Unicode's White_Space property: U+0085 is one of them; U+FEFF is not.
inline bool is_unicode_white_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// s without Unicode White_Space at either end; malformed bytes are not white
// space.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace vorel::json
