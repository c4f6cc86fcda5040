#pragma once

// Block decoding of sample data and the walk over a data chunk in blocks of
// whole frames. Values are exactly those of decode_sample, one per sample.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vorel/media/analysis.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::media::detail {

// Decodes `count` consecutive samples of one encoding starting at `p`.
void decode_samples(const std::uint8_t* p, std::size_t count, WavCodec codec, std::uint32_t bits,
                    double* out);

// Index of the first NaN or infinity, or `count` when there is none.
std::size_t find_non_finite(const double* v, std::size_t count);

WaveformAnalysisError non_finite_error(std::uint64_t frame, std::uint64_t channel);
WaveformAnalysisError unsupported_depth_error(std::uint32_t bits);

// Frames decoded per block: large enough to amortise the per-block work,
// small enough to stay in cache (at most 32 channels of 64-bit values).
inline constexpr std::size_t kBlockFrames = 4096;

// Calls fn(const double* interleaved, std::size_t frames) for consecutive
// blocks of at most block_frames frames, in file order, stopping at the
// first non-finite sample. `source` provides data(offset, n) (a pointer to
// n bytes, or nullptr after a failed read) and read_error().
template <class Source, class Fn>
std::expected<void, WaveformAnalysisError> stream_samples(Source& source, const WavFacts& facts,
                                                          std::size_t block_frames, Fn&& fn) {
  const std::size_t channels = facts.channels;
  const std::size_t align = facts.block_align_bytes;
  block_frames = std::max<std::size_t>(1, std::min(block_frames, Source::max_data_read() / align));
  std::vector<double> block(block_frames * channels);
  const bool may_be_non_finite = facts.codec == WavCodec::IeeeFloat;
  std::uint64_t frame = 0;
  while (frame < facts.frames) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, facts.frames - frame));
    const std::uint8_t* p = source.data(facts.data_offset + frame * align, n * align);
    if (p == nullptr) return std::unexpected(source.read_error());
    decode_samples(p, n * channels, facts.codec, facts.bits_per_sample, block.data());
    if (may_be_non_finite) {
      const std::size_t bad = find_non_finite(block.data(), n * channels);
      if (bad != n * channels) {
        return std::unexpected(non_finite_error(frame + bad / channels, bad % channels));
      }
    }
    fn(static_cast<const double*>(block.data()), n);
    frame += n;
  }
  return {};
}

}  // namespace vorel::media::detail
