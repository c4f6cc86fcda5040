#pragma once

// ASCII-only case helpers for protocol tokens (header names, schemes,
// extensions), where Unicode case rules must not apply. Pure functions,
// safe from any thread.

#include <string>
#include <string_view>

namespace vorel::json {

// Folds A-Z to a-z; every other byte is kept.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal after folding A-Z; the same length is required.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace vorel::json
