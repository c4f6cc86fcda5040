/*
 * Writes each byte as two lower-case hex digits, high half first: 0x1f becomes "1f".
 */
#include "vorel/storage/hex.hpp"

namespace vorel::storage {

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  std::size_t i = 0;
  for (unsigned char c : bytes) {
    out[i++] = kDigits[c >> 4];
    out[i++] = kDigits[c & 0x0f];
  }
  return out;
}

}  // namespace vorel::storage
