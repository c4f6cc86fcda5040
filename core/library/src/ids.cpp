/*
 * Makes and checks library ids of 26 characters: ten for the time in milliseconds, then sixteen
 * random ones. The time is written highest digit first in an ascending alphabet, so ids from a
 * later millisecond sort after earlier ones while the time fits ten digits.
 */
#include "vorel/library/ids.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "vorel/storage/random.hpp"

namespace vorel::library {

namespace {
constexpr std::string_view kIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

bool in_alphabet(char c) noexcept {
  return (c >= '0' && c <= '9') ||
         (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
}
}  // namespace

bool is_valid_library_id(std::string_view text) noexcept {
  if (text.size() != 26) return false;
  for (const char c : text) {
    if (!in_alphabet(c)) return false;
  }
  return true;
}

std::string new_library_id(double now_ms, std::string_view random) {
  std::string id(26, '0');
  double t = now_ms;
  // Fills from the right in base 32: 1000 is 31 * 32 + 8, which gives "00000000z8".
  for (int pos = 9; pos >= 0; --pos) {
    double r = std::fmod(t, 32.0);  // exact, carries the sign of t
    if (r < 0) r += 32.0;
    unsigned digit = 0;
    // NaN and infinity become digit 0, since converting them to an integer is undefined.
    if (std::isfinite(r)) {
      // Truncation; a remainder that rounded up to 32 masks to 0.
      digit = static_cast<unsigned>(static_cast<std::uint64_t>(r)) & 31u;
    }
    id[static_cast<std::size_t>(pos)] = kIdAlphabet[digit];
    t = std::floor(t / 32.0);
  }
  for (std::size_t k = 0; k < 16; ++k) {
    // Missing random bytes count as zero.
    const unsigned byte = k < random.size() ? static_cast<unsigned char>(random[k]) : 0u;
    id[10 + k] = kIdAlphabet[byte & 31u];
  }
  return id;
}

double system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<double>(static_cast<std::uint64_t>(ms));
}

std::string library_random_bytes(std::size_t n) {
  return storage::random_bytes(n);
}

}  // namespace vorel::library
