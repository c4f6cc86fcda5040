#pragma once

// Small byte-level text helpers for header values. UTF-8 validity and
// Unicode white-space trimming are in vorel/json/utf8.hpp.

#include <string>
#include <string_view>

#include "vorel/json/ascii.hpp"

namespace vorel::server::text {

// Every byte is TAB or in 0x20..0x7E.
inline bool is_header_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

inline bool is_ascii_ws(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim_ascii_ws(std::string_view s) {
  while (!s.empty() && is_ascii_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The ASCII case rules live in vorel/json/ascii.hpp; these names are the
// server's own spelling of them.
inline char lower_ascii(char c) {
  return json::ascii_lower(c);
}
inline std::string lower_ascii(std::string_view s) {
  return json::ascii_lower(s);
}
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  return json::ascii_iequals(a, b);
}

}  // namespace vorel::server::text
