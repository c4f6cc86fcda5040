#pragma once

// Integrated loudness after ITU-R BS.1770: K-weighting, 400 ms blocks every
// 100 ms, absolute gate at -70 LUFS and relative gate 10 LU below.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorel::media {

namespace detail {
struct LoudnessGroup;
}

std::optional<double> lufs_integrated(std::span<const double> interleaved, std::size_t channels,
                                      double sample_rate_hz);

// Mean of the block powers whose loudness is strictly above threshold_lufs.
std::optional<double> gated_mean_power(std::span<const double> block_powers, double threshold_lufs);

// One biquad in direct form I.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};
struct KWeighting {
  Biquad shelf;
  Biquad high_pass;
};
KWeighting k_weighting(double sample_rate_hz);

// Block length and hop in frames; 0 when the rate gives none.
struct LoudnessBlocks {
  std::uint64_t length = 0;
  std::uint64_t hop = 0;
};
LoudnessBlocks loudness_blocks(double sample_rate_hz);

// lufs_integrated fed block by block. `total_frames` must be the number of
// frames that will be pushed: blocks that would run past it are never
// started. Memory is one power per 100 ms block and per-channel filter state.
class LoudnessMeter {
 public:
  LoudnessMeter(std::size_t channels, double sample_rate_hz, std::uint64_t total_frames);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;
  void push(const double* interleaved, std::size_t frames);
  std::optional<double> finish();
  // The block powers, in block order (after finish()).
  const std::vector<double>& block_powers() const { return powers_; }

 private:
  void run(const double* interleaved, std::size_t frames);

  std::size_t channels_;
  bool active_ = false;
  KWeighting k_;
  LoudnessBlocks blocks_;
  std::uint64_t block_count_ = 0;
  std::uint64_t frame_ = 0;
  std::size_t slots_ = 0;
  std::vector<double> weight_;
  std::vector<std::unique_ptr<detail::LoudnessGroup>> groups_;
  std::vector<double> powers_;
};

}  // namespace vorel::media
