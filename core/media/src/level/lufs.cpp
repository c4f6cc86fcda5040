/*
 * Computes gated integrated loudness in the manner of ITU-R BS.1770. LoudnessMeter splits the
 * channels into groups of up to eight; each group runs its channels through two biquads and sums
 * the squares into overlapping blocks. push must get the frames in order from the first; it trims
 * what lies past the last whole block, and run folds the groups' sums into one power per block.
 * finish then gates those powers. Filter state and open sums stay in the groups between calls, so
 * blocks may span pushes.
 */
#include "vorel/media/level/lufs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "saturate.hpp"

namespace vorel::media {

namespace {

using detail::saturate_u64;

// Most blocks that overlap one frame: ceil(length / hop) is at most 6 for
// any rate that has a hop at all.
constexpr std::size_t kMaxSlots = 8;

}  // namespace

// Blocks last 0.4 s and start 0.1 s apart: 17640 and 4410 frames at 44100 Hz. Each is rounded on
// its own, so the ratio is not fixed at four; 14 Hz gives 6 and 1.
LoudnessBlocks loudness_blocks(double rate) {
  return {saturate_u64(std::round(0.4 * rate)), saturate_u64(std::round(0.1 * rate))};
}

KWeighting k_weighting(double fs) {
  constexpr double pi = std::numbers::pi;
  KWeighting k;
  {
    // The tangent places the corner frequency correctly for the given rate, so the coefficients
    // are not tied to one sample rate. Dividing by a0 lets the recurrence go without an a0 term.
    const double K = std::tan(pi * 1681.974450955533 / fs);
    const double Q = 0.7071752369554196;
    const double Vh = 1.5848647011308556;  // 10^(3.999843853973347 / 20)
    const double Vb = 1.2587209302325617;  // Vh^0.4996667741545416
    const double a0 = 1.0 + K / Q + K * K;
    k.shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
    k.shelf.b1 = 2.0 * (K * K - Vh) / a0;
    k.shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
    k.shelf.a1 = 2.0 * (K * K - 1.0) / a0;
    k.shelf.a2 = (1.0 - K / Q + K * K) / a0;
  }
  {
    const double K = std::tan(pi * 38.13547087602444 / fs);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    // Unlike the shelf's, this numerator is not divided by a0; doing so would shift the level of
    // every reading.
    k.high_pass.b0 = 1.0;
    k.high_pass.b1 = -2.0;
    k.high_pass.b2 = 1.0;
    k.high_pass.a1 = 2.0 * (K * K - 1.0) / a0;
    k.high_pass.a2 = (1.0 - K / Q + K * K) / a0;
  }
  return k;
}

// Averages powers, not decibels, over the blocks strictly louder than the threshold. Blocks of
// zero power are dropped before the logarithm, and nullopt for no survivors avoids a division by
// zero.
std::optional<double> gated_mean_power(std::span<const double> powers, double threshold) {
  double sum = 0.0;
  std::uint64_t kept = 0;
  for (double p : powers) {
    if (p > 0.0 && 10.0 * std::log10(p) - 0.691 > threshold) {
      sum += p;
      ++kept;
    }
  }
  if (kept == 0) return std::nullopt;
  return sum / static_cast<double>(kept);
}

// Up to eight channels filtered side by side, one channel per vector lane:
// every lane runs exactly the scalar recurrence of its channel. Each of the
// `slots` accumulators sums the squared output of one open block, from the
// block's first frame, in frame order.
struct detail::LoudnessGroup {
  virtual ~LoudnessGroup() = default;
  // Filters frames [frame, frame + n) and accumulates the blocks; each block
  // that ends in the range appends its per-channel sums to `done`.
  virtual void run(const double* interleaved, std::size_t n, std::uint64_t frame,
                   std::vector<double>& done) = 0;
  std::size_t first = 0;  // first channel of the group
  std::size_t used = 0;   // channels in the group
};

namespace {

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));
template <int L>
struct Lanes;
template <>
struct Lanes<2> {
  using type = V2;
};
template <>
struct Lanes<4> {
  using type = V4;
};
template <>
struct Lanes<8> {
  using type = V8;
};

// L is the vector width and K the number of accumulators. Block b uses slot b % K; K is length /
// hop rounded up, so the slot's former block has ended by the time b starts. At 44100 Hz K is 4,
// and block 4 starts at frame 17640, exactly where block 0 ends.
template <int L, int K>
struct LaneGroup final : detail::LoudnessGroup {
  using V = typename Lanes<L>::type;

  LaneGroup(const KWeighting& k, std::size_t channels, LoudnessBlocks blocks, std::uint64_t count)
      : k_(k), channels_(channels), blocks_(blocks), count_(count) {}

  // Cuts the input at every block start and end, so the set of open blocks is constant within one
  // filter call. At 44100 Hz, 4096 frames from frame 4096 are split at 4410 into 314 and 3782.
  void run(const double* x, std::size_t n, std::uint64_t frame,
           std::vector<double>& done) override {
    std::size_t i = 0;
    for (;;) {
      const std::uint64_t at = frame + i;
      // Ends before starts: a block may start in the slot another leaves.
      while (next_end_ < count_ && next_end_ * blocks_.hop + blocks_.length == at) {
        const V& s = acc_[next_end_ % K];
        for (std::size_t l = 0; l < used; ++l) done.push_back(s[l]);
        ++next_end_;
      }
      // Left only after the ends are checked, so a block closing on the last frame is reported in
      // this call. push passes nothing on after the final block, which would otherwise be lost.
      if (i == n) break;
      while (next_start_ < count_ && next_start_ * blocks_.hop == at) {
        // filter adds to all K accumulators, open or not, so a slot holds stray sums until it is
        // cleared here.
        acc_[next_start_ % K] = V{};
        ++next_start_;
      }
      // The events at this frame are already consumed, so stop lies beyond it and the loop always
      // advances by at least one frame.
      std::uint64_t stop = frame + n;
      if (next_end_ < count_) stop = std::min(stop, next_end_ * blocks_.hop + blocks_.length);
      if (next_start_ < count_) stop = std::min(stop, next_start_ * blocks_.hop);
      const std::size_t len = static_cast<std::size_t>(stop - at);
      filter(x + i * channels_, len);
      i += len;
    }
  }

  void filter(const double* x, std::size_t n) {
    const Biquad s = k_.shelf;
    const Biquad h = k_.high_pass;
    // The loop works on local copies of the state, which must be written back afterwards for the
    // next stretch to continue the recurrence.
    V sx1 = sx1_, sx2 = sx2_, sy1 = sy1_, sy2 = sy2_;
    V hx1 = hx1_, hx2 = hx2_, hy1 = hy1_, hy2 = hy2_;
    V acc[K];
    for (int k = 0; k < K; ++k) acc[k] = acc_[k];
    const std::size_t used_lanes = used;
    const std::size_t stride = channels_;
    for (std::size_t f = 0; f < n; ++f) {
      V in = V{};
      const double* frame = x + f * stride + first;
      // Lanes beyond the used ones stay zero, and run leaves them out of its report.
      for (std::size_t l = 0; l < used_lanes; ++l) in[l] = frame[l];
      const V y = s.b0 * in + s.b1 * sx1 + s.b2 * sx2 - s.a1 * sy1 - s.a2 * sy2;
      sx2 = sx1;
      sx1 = in;
      sy2 = sy1;
      sy1 = y;
      const V z = h.b0 * y + h.b1 * hx1 + h.b2 * hx2 - h.a1 * hy1 - h.a2 * hy2;
      hx2 = hx1;
      hx1 = y;
      hy2 = hy1;
      hy1 = z;
      const V zz = z * z;
      for (int k = 0; k < K; ++k) acc[k] += zz;
    }
    sx1_ = sx1, sx2_ = sx2, sy1_ = sy1, sy2_ = sy2;
    hx1_ = hx1, hx2_ = hx2, hy1_ = hy1, hy2_ = hy2;
    for (int k = 0; k < K; ++k) acc_[k] = acc[k];
  }

  KWeighting k_;
  std::size_t channels_;
  LoudnessBlocks blocks_;
  std::uint64_t count_;
  // Next block to open and next to close; next_end_ never passes next_start_, and the blocks
  // between them are open.
  std::uint64_t next_start_ = 0;
  std::uint64_t next_end_ = 0;
  V sx1_{}, sx2_{}, sy1_{}, sy2_{}, hx1_{}, hx2_{}, hy1_{}, hy2_{};
  V acc_[K]{};
};

template <int L>
detail::LoudnessGroup* make_group_lanes(std::size_t slots, const KWeighting& k, std::size_t ch,
                                        LoudnessBlocks b, std::uint64_t n) {
  switch (slots) {
    case 1:
      return new LaneGroup<L, 1>(k, ch, b, n);
    case 2:
      return new LaneGroup<L, 2>(k, ch, b, n);
    case 3:
      return new LaneGroup<L, 3>(k, ch, b, n);
    case 4:
      return new LaneGroup<L, 4>(k, ch, b, n);
    case 5:
      return new LaneGroup<L, 5>(k, ch, b, n);
    case 6:
      return new LaneGroup<L, 6>(k, ch, b, n);
    case 7:
      return new LaneGroup<L, 7>(k, ch, b, n);
    default:
      return new LaneGroup<L, 8>(k, ch, b, n);
  }
}

// Picks the narrowest width that holds the channels: three take four lanes, six take eight.
detail::LoudnessGroup* make_group(std::size_t lanes, std::size_t slots, const KWeighting& k,
                                  std::size_t ch, LoudnessBlocks b, std::uint64_t n) {
  if (lanes <= 2) return make_group_lanes<2>(slots, k, ch, b, n);
  if (lanes <= 4) return make_group_lanes<4>(slots, k, ch, b, n);
  return make_group_lanes<8>(slots, k, ch, b, n);
}

}  // namespace

LoudnessMeter::LoudnessMeter(std::size_t channels, double rate, std::uint64_t total_frames)
    : channels_(channels) {
  // The early returns come before active_ is set, and an inactive meter ignores push and finishes
  // with nullopt. The negated comparison also refuses a NaN rate.
  if (channels == 0 || !(rate > 0.0)) return;
  blocks_ = loudness_blocks(rate);
  if (blocks_.length == 0 || blocks_.hop == 0 || total_frames < blocks_.length) return;
  // Counts whole blocks only: 44100 frames at 44100 Hz give (44100 - 17640) / 4410 + 1 = 7.
  block_count_ = (total_frames - blocks_.length) / blocks_.hop + 1;
  slots_ = static_cast<std::size_t>((blocks_.length + blocks_.hop - 1) / blocks_.hop);
  if (slots_ > kMaxSlots) return;  // no rate with a hop gets here
  active_ = true;
  k_ = k_weighting(rate);
  weight_.assign(channels, 1.0);
  // Six channels are taken as 5.1 with the low-frequency channel fourth, which does not count, and
  // the surrounds last, weighted 1.41. Other channel counts weigh all channels equally.
  if (channels == 6) {
    weight_[3] = 0.0;
    weight_[4] = 1.41;
    weight_[5] = 1.41;
  }
  for (std::size_t first = 0; first < channels; first += 8) {
    const std::size_t used = std::min<std::size_t>(8, channels - first);
    groups_.emplace_back(make_group(used, slots_, k_, channels, blocks_, block_count_));
    groups_.back()->first = first;
    groups_.back()->used = used;
  }
  // The cap keeps a huge frame count from reserving memory up front; the vector can still grow
  // past it.
  powers_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(block_count_, 1u << 20)));
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::push(const double* interleaved, std::size_t frames) {
  if (!active_) return;
  // Frames after the last block's end contribute nothing.
  const std::uint64_t last = (block_count_ - 1) * blocks_.hop + blocks_.length;
  std::size_t n = frames;
  if (frame_ >= last)
    n = 0;
  else if (frame_ + n > last)
    n = static_cast<std::size_t>(last - frame_);
  if (n > 0) run(interleaved, n);
  // Advances by the full input, trimmed or not, to keep the position in step with the stream.
  frame_ += frames;
}

void LoudnessMeter::run(const double* interleaved, std::size_t frames) {
  std::vector<std::vector<double>> done(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    groups_[g]->run(interleaved, frames, frame_, done[g]);
  }
  // Finished blocks: every group saw the same block ends.
  const double length = static_cast<double>(blocks_.length);
  // Each finished block appended one sum per used channel, so the division gives the block count.
  const std::size_t finished = done[0].size() / groups_[0]->used;
  for (std::size_t b = 0; b < finished; ++b) {
    double power = 0.0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const detail::LoudnessGroup& group = *groups_[g];
      for (std::size_t l = 0; l < group.used; ++l) {
        const std::size_t c = group.first + l;
        // Skipped rather than multiplied by its zero weight, because an infinite sum times zero is
        // NaN and would spoil the block.
        if (channels_ == 6 && c == 3) continue;
        power += done[g][b * group.used + l] * weight_[c] / length;
      }
    }
    powers_.push_back(power);
  }
}

std::optional<double> LoudnessMeter::finish() {
  if (!active_) return std::nullopt;
  const auto m1 = gated_mean_power(powers_, -70.0);
  if (!m1) return std::nullopt;
  // The second gate sits 10 below the loudness of the first mean: a mean power of 0.01 is -20.691,
  // so the threshold becomes -30.691.
  const double relative = 10.0 * std::log10(*m1) - 0.691 - 10.0;
  const auto m2 = gated_mean_power(powers_, relative);
  if (!m2) return std::nullopt;
  return 10.0 * std::log10(*m2) - 0.691;
}

std::optional<double> lufs_integrated(std::span<const double> interleaved, std::size_t channels,
                                      double sample_rate_hz) {
  if (channels == 0 || !(sample_rate_hz > 0.0)) return std::nullopt;
  const std::size_t frames = interleaved.size() / channels;
  LoudnessMeter meter(channels, sample_rate_hz, frames);
  constexpr std::size_t kBlock = 4096;
  for (std::size_t f = 0; f < frames; f += kBlock) {
    meter.push(interleaved.data() + f * channels, std::min(kBlock, frames - f));
  }
  return meter.finish();
}

}  // namespace vorel::media
