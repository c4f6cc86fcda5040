#pragma once

// Library ids ("01hf7yat00" + 16 random base-32 digits) and the injected
// clock and random source of the library store. Pure functions; the two
// callables may be called from any thread at any time.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vorel::library {

// Milliseconds since the Unix epoch.
using LibraryClock = std::function<double()>;
// `n` random bytes.
using LibraryRandom = std::function<std::string(std::size_t n)>;

// Exactly 26 bytes of "0123456789abcdefghjkmnpqrstvwxyz".
bool is_valid_library_id(std::string_view text) noexcept;

// floor(now_ms) modulo 2^50 in 10 base-32 digits (NaN and the infinities
// give zeros, negative times wrap), then the low 5 bits of each of the first
// 16 bytes of `random` (missing bytes count as 0).
std::string new_library_id(double now_ms, std::string_view random);

// The wall clock in whole milliseconds; 0 before 1970.
double system_now_ms();
// `n` bytes of the system's cryptographic generator.
std::string library_random_bytes(std::size_t n);

}  // namespace vorel::library
