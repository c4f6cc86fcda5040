/*
 * Makes click tracks as float samples and writes samples to mono WAV files; both functions need
 * the same rate for the clicks to keep their length and pitch.
 */
#pragma once

// Small 16-bit PCM WAV files for the runner tests.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorel::processors::testing {

inline void write_wav16(const std::filesystem::path& path, const std::vector<float>& samples,
                        std::uint32_t rate = 44100) {
  // Writes the low byte first, as WAV requires, whatever the host's byte order.
  auto u32 = [](std::ofstream& f, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [](std::ofstream& f, std::uint16_t v) {
    f.put(static_cast<char>(v & 0xFF));
    f.put(static_cast<char>(v >> 8));
  };
  std::ofstream f(path, std::ios::binary);
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  // This size leaves out the first eight bytes: the 44-byte header less 8 gives 36.
  u32(f, 36 + data);
  f.write("WAVEfmt ", 8);
  u32(f, 16);
  u16(f, 1);
  u16(f, 1);
  u32(f, rate);
  u32(f, rate * 2);
  u16(f, 2);
  u16(f, 16);
  f.write("data", 4);
  u32(f, data);
  for (float s : samples) {
    // Samples must lie within -1 to 1; 1.0 becomes 32767 and fractions are cut toward zero.
    const auto v = static_cast<std::int16_t>(s * 32767.0f);
    u16(f, static_cast<std::uint16_t>(v));
  }
}

// A 10 ms 1 kHz click every `period` samples.
inline std::vector<float> clicks(std::size_t n, std::size_t period, std::uint32_t rate = 44100) {
  std::vector<float> x(n, 0.0f);
  // `period` must be above zero, or `start` never advances.
  for (std::size_t start = 0; start < n; start += period) {
    // At 44100 a click lasts 441 samples; one near the end is cut at `n`.
    for (std::size_t i = 0; i < rate / 100 && start + i < n; ++i) {
      x[start + i] = static_cast<float>(
          0.8 * std::sin(2 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / rate));
    }
  }
  return x;
}

}  // namespace vorel::processors::testing
