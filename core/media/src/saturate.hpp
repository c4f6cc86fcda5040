#pragma once

#include <cstdint>
#include <limits>

namespace vorel::media::detail {

// f64 to u64: negative (and NaN) to 0, beyond the range to the maximum.
inline std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace vorel::media::detail
