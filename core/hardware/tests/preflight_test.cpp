/*
 * Checks the verdict that decides whether a training run may start. Each test takes facts that
 * pass, spoils one or two of them and calls training_gpu_verdict, which answers with four rows in
 * a fixed order (GPU, disk, queue, pack) and one overall flag. A failed row clears the flag, while
 * a warning leaves it set.
 */
#include "vorel/hardware/preflight.hpp"

#include <gtest/gtest.h>

namespace vorel::hardware {
namespace {

// The baseline in which no row fails. The track count stays unset, so the disk row works with its
// default need.
PreflightFacts good() {
  PreflightFacts f;
  f.gpu_memory_mb = 24576;
  f.free_bytes = 1ull << 40;
  f.queue_busy = false;
  f.pack_installed = true;
  return f;
}

TEST(TrainingPreflight, GpuRow) {
  struct Case {
    // The status follows the exact megabytes, not the rounded figure in the text: 6143 is shown as
    // 6 GB and fails, and 16383 is shown as 16 GB yet only warns.
    std::optional<std::uint64_t> mb;
    PreflightStatus status;
    const char* detail_start;
  } cases[] = {
      {std::nullopt, PreflightStatus::Fail, "Could not measure GPU memory. Training needs an NVIDIA GPU"},
      {6143, PreflightStatus::Fail, "This GPU reports 6 GB of VRAM, which is too little"},
      {6144, PreflightStatus::Warn, "6 GB of VRAM is a supported setup"},
      {16383, PreflightStatus::Warn, "16 GB of VRAM is a supported setup"},
      {16384, PreflightStatus::Pass, "16 GB of VRAM available."},
  };
  for (const auto& c : cases) {
    auto f = good();
    f.gpu_memory_mb = c.mb;
    auto r = training_gpu_verdict(f, 7);
    ASSERT_EQ(r.rows.size(), 4u);
    EXPECT_EQ(r.rows[0].id, PreflightRowId::Gpu);
    EXPECT_EQ(r.rows[0].label, "GPU memory");
    EXPECT_EQ(r.rows[0].status, c.status) << c.detail_start;
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the rest of the sentence free.
    EXPECT_EQ(r.rows[0].detail.rfind(c.detail_start, 0), 0u) << r.rows[0].detail;
    EXPECT_EQ(r.ok, c.status != PreflightStatus::Fail);
    EXPECT_EQ(r.generated_at, 7u);
  }
}

TEST(TrainingPreflight, DiskRow) {
  struct Case {
    // With no track count the need is 12.5 GiB, or 13421772800 bytes, and one byte less fails
    // although both figures print as 12.5. Three tracks need 3.75 GiB, shown as 3.8, and exactly
    // that much passes. Five tracks are shown as 6.3, which fits 1.25 GiB a track.
    std::optional<std::uint32_t> tracks;
    std::optional<std::uint64_t> free;
    PreflightStatus status;
    std::string detail;
  } cases[] = {
      {std::nullopt, 13421772800ull, PreflightStatus::Pass,
       "About 12.5 GB of scratch space is needed; 12.5 GB is free."},
      {std::nullopt, 13421772799ull, PreflightStatus::Fail,
       "Training needs about 12.5 GB of scratch space, and 12.5 GB is free. Free up disk space "
       "first. The estimate is calibrated after your first run."},
      {3, 4026531840ull, PreflightStatus::Pass, "About 3.8 GB of scratch space is needed; 3.8 GB is free."},
      {5, 1073741824ull, PreflightStatus::Fail,
       "Training needs about 6.3 GB of scratch space, and 1.0 GB is free. Free up disk space "
       "first. The estimate is calibrated after your first run."},
      {3, std::nullopt, PreflightStatus::Warn,
       "Could not measure free disk space. Training may stop if the disk fills."},
  };
  for (const auto& c : cases) {
    auto f = good();
    f.track_count = c.tracks;
    f.free_bytes = c.free;
    auto r = training_gpu_verdict(f, 0);
    EXPECT_EQ(r.rows[1].id, PreflightRowId::Disk);
    EXPECT_EQ(r.rows[1].label, "Scratch disk space");
    EXPECT_EQ(r.rows[1].status, c.status);
    EXPECT_EQ(r.rows[1].detail, c.detail);
    // Free space that could not be measured gives a warning, so it does not block the run.
    EXPECT_EQ(r.ok, c.status != PreflightStatus::Fail);
  }
}

TEST(TrainingPreflight, QueueAndPackRows) {
  auto f = good();
  // Two faults at once show that each row is judged on its own and that an earlier failure does
  // not hide a later one.
  f.queue_busy = true;
  f.pack_installed = false;
  auto r = training_gpu_verdict(f, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.rows[2].id, PreflightRowId::Queue);
  EXPECT_EQ(r.rows[2].status, PreflightStatus::Fail);
  EXPECT_EQ(r.rows[2].detail,
            "The generation queue has work. Training never cancels your takes \u2014 finish, "
            "cancel, or clear them first.");
  EXPECT_EQ(r.rows[3].id, PreflightRowId::Pack);
  EXPECT_EQ(r.rows[3].status, PreflightStatus::Fail);
  EXPECT_EQ(r.rows[3].detail, "Training needs the training pack. Install it from this page first.");
  auto ok = training_gpu_verdict(good(), 0);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.rows[2].detail, "The generation queue is empty. Generation pauses while a training runs.");
  EXPECT_EQ(ok.rows[3].detail, "The training pack is installed.");
}

}  // namespace
}  // namespace vorel::hardware
