#include "decode.hpp"

#include <cfloat>
#include <cstring>
#include <string>

namespace vorel::media::detail {

void decode_samples(const std::uint8_t* p, std::size_t count, WavCodec codec, std::uint32_t bits,
                    double* out) {
  if (codec == WavCodec::Pcm) {
    switch (bits) {
      case 8:
        for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<int>(p[i]) - 128) * 0.0078125;
        return;
      case 16:
        for (std::size_t i = 0; i < count; ++i) {
          const auto v = static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
          out[i] = v * 0x1p-15;
        }
        return;
      case 24: {
        // Four bytes read at each 3-byte step (the last sample on its own,
        // so nothing past the data is touched); bit 23 sign-extended.
        std::size_t i = 0;
        for (; i + 1 < count; ++i) {
          std::uint32_t u;
          std::memcpy(&u, p + 3 * i, 4);
          out[i] = (static_cast<std::int32_t>(u << 8) >> 8) * 0x1p-23;
        }
        for (; i < count; ++i) {
          const std::uint8_t* s = p + 3 * i;
          const std::uint32_t u = static_cast<std::uint32_t>(s[0]) |
                                  (static_cast<std::uint32_t>(s[1]) << 8) |
                                  (static_cast<std::uint32_t>(s[2]) << 16);
          out[i] = (static_cast<std::int32_t>(u << 8) >> 8) * 0x1p-23;
        }
        return;
      }
      case 32:
        for (std::size_t i = 0; i < count; ++i) {
          std::int32_t v;
          std::memcpy(&v, p + 4 * i, 4);
          out[i] = v * 0x1p-31;
        }
        return;
      default:
        return;  // the parser admits no other depth
    }
  }
  if (bits == 32) {
    for (std::size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, p + 4 * i, 4);
      out[i] = v;
    }
    return;
  }
  std::memcpy(out, p, count * sizeof(double));
}

std::size_t find_non_finite(const double* v, std::size_t count) {
  // A vectorisable test of the whole block first; the exact position is
  // looked for only in the rare block that has one.
  unsigned any = 0;
  for (std::size_t i = 0; i < count; ++i) any |= !(std::fabs(v[i]) <= DBL_MAX);
  if (any == 0) return count;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(v[i])) return i;
  }
  return count;
}

WaveformAnalysisError non_finite_error(std::uint64_t frame, std::uint64_t channel) {
  return WaveformAnalysisError::analysis(
      "non_finite_sample", "non-finite sample at frame " + std::to_string(frame) + ", channel " +
                               std::to_string(channel));
}

WaveformAnalysisError unsupported_depth_error(std::uint32_t bits) {
  return WaveformAnalysisError::analysis("unsupported_depth",
                                         "cannot decode " + std::to_string(bits) + "-bit samples");
}

}  // namespace vorel::media::detail
