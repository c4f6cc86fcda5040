#pragma once

// A byte reader over a buffer already in memory: reads are views into it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorel/media/analysis.hpp"

namespace vorel::media::detail {

class MemoryBytes {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }
  // Callers have checked offset + n against size().
  const std::uint8_t* bytes(std::uint64_t offset, std::size_t /*n*/) const {
    return bytes_.data() + offset;
  }
  // The sample data: no copy, whatever the length.
  const std::uint8_t* data(std::uint64_t offset, std::size_t n) const { return bytes(offset, n); }
  static constexpr std::size_t max_data_read() { return SIZE_MAX; }
  // Never reached: reads from memory do not fail.
  WaveformAnalysisError read_error() const {
    return WaveformAnalysisError::analysis("read_failed", "WAV read outside the buffer");
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace vorel::media::detail
