/*
 * Turns base64 text into bytes, tolerantly or strictly, and removes white space from UTF-8 text.
 * Both decoders map symbols through one function, the strict one after refusing the two
 * URL-alphabet symbols. The white-space functions walk the text by whole UTF-8 sequences through
 * decode_at, so a multi-byte space is removed or kept as a unit.
 */
#include "vorel/trust/b64.hpp"

#include <cstdint>

namespace vorel::trust {

namespace {

int tolerant_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

int strict_value(unsigned char c) {
  if (c == '-' || c == '_') return -1;
  return tolerant_value(c);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at `i` and its scalar value; length 1 with
// value 0xFFFFFFFF for a byte that does not start a valid sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    out = b;
    return 1;
  }
  // The top bits of the lead byte give the length: 0xE3 matches 1110xxxx, so 3. A stray
  // continuation byte or a sequence cut off by the end of the text answers length 1, so callers
  // still move forward.
  std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    out = 0xFFFFFFFF;
    return 1;
  }
  // Keeps the lead byte's payload bits; for n = 3 the mask is 0x7F >> 3 = 0x0F.
  char32_t v = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      out = 0xFFFFFFFF;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  out = v;
  return n;
}

}  // namespace

std::string base64_decode_standard(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    int v = tolerant_value(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    // At most 6 bits wait here between symbols, so whatever the shift pushes off the top has
    // already been written out. "aGk" brings 18 bits: two bytes go out and 2 bits are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected("length " + std::to_string(text.size()) + " is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the third or fourth place of the last group.
        if (!last || k < 2) return std::unexpected("invalid padding at offset " + std::to_string(i + k));
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::unexpected("invalid padding at offset " + std::to_string(i + k));
      v[k] = strict_value(static_cast<unsigned char>(c));
      if (v[k] < 0) return std::unexpected("invalid symbol at offset " + std::to_string(i + k));
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // One "=" leaves 2 unused bits in the third symbol, two leave 4 in the second, and they must
    // be zero. "aGl=" fails because l is 37 and 37 & 3 is 1.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF)))
      return std::unexpected("invalid last symbol at offset " + std::to_string(i + 3 - pad));
  }
  return out;
}

std::string strip_all_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = decode_at(text, i, c);
    if (!is_white_space(c)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    std::size_t n = decode_at(text, start, c);
    if (!is_white_space(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back over one sequence: find its first byte.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t c;
    std::size_t n = decode_at(text, b, c);
    // For a text ending in E3 80 80, b stops at E3 and n is 3, so b + n meets end. Where they do
    // not meet, the tail is malformed and stays.
    if (b + n != end || !is_white_space(c)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

}  // namespace vorel::trust
