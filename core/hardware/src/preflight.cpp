/*
 * Judges from already gathered facts whether a training run can start, giving one row each for GPU
 * memory, disk, queue and training pack. It measures nothing and reads no clock, so equal inputs
 * give equal reports. Each row sets its own status and text, and the rows are then folded into a
 * single flag that only a failure can clear.
 */
#include "vorel/hardware/preflight.hpp"

#include <cmath>

#include "vorel/hardware/js.hpp"

namespace vorel::hardware {

namespace {

// Divides by 2^30 although the label says GB. 3.75 is an exact half step and shows as "3.8 GB".
std::string gib_text(std::uint64_t bytes) {
  return to_fixed1(static_cast<double>(bytes) / 1073741824.0) + " GB";
}

}  // namespace

TrainingPreflightReport training_gpu_verdict(const PreflightFacts& facts,
                                             std::uint64_t generated_at) {
  TrainingPreflightReport r;
  r.generated_at = generated_at;

  // Starts as a failure, so a GPU that could not be measured blocks training. The other rows start
  // as a pass and are lowered where needed.
  PreflightRow gpu{PreflightRowId::Gpu, "GPU memory", PreflightStatus::Fail, ""};
  if (!facts.gpu_memory_mb) {
    gpu.detail =
        "Could not measure GPU memory. Training needs an NVIDIA GPU with CUDA drivers; 8 GB of "
        "VRAM or more is recommended (nvidia-smi returned nothing).";
  } else {
    const std::uint64_t mb = *facts.gpu_memory_mb;
    // Rounded for the text only; the limits below use the exact MB. A card with 16376 MB therefore
    // reads "16 GB" and still gets the warning, because it is under 16384.
    const std::string gb = std::to_string(
        static_cast<std::uint64_t>(std::floor(static_cast<double>(mb) / 1024.0 + 0.5)));
    if (mb < 6144) {
      gpu.detail = "This GPU reports " + gb +
                   " GB of VRAM, which is too little to train without running out of memory. 8 GB "
                   "or more is recommended.";
    } else if (mb < 16384) {
      gpu.status = PreflightStatus::Warn;
      gpu.detail = gb +
                   " GB of VRAM is a supported setup, but memory will be tight and runs will take "
                   "long. Low-VRAM settings are used by default. Time estimates are uncalibrated "
                   "until your first run completes.";
    } else {
      gpu.status = PreflightStatus::Pass;
      gpu.detail = gb + " GB of VRAM available.";
    }
  }

  PreflightRow disk{PreflightRowId::Disk, "Scratch disk space", PreflightStatus::Pass, ""};
  // Each track counts for 1.25 GiB. With no track count the estimate is 12.5 GiB, the same as for
  // 10 tracks. The wide type keeps the product from wrapping before it is narrowed.
  const unsigned __int128 needed128 =
      facts.track_count ? static_cast<unsigned __int128>(*facts.track_count) * 1342177280u
                        : static_cast<unsigned __int128>(13421772800ull);
  const auto needed = static_cast<std::uint64_t>(needed128);  // at most 2^32 x 1.25 GiB
  // Unknown free space is only a warning, unlike unknown GPU memory. Free space exactly equal to
  // the need passes.
  if (!facts.free_bytes) {
    disk.status = PreflightStatus::Warn;
    disk.detail = "Could not measure free disk space. Training may stop if the disk fills.";
  } else if (needed > *facts.free_bytes) {
    disk.status = PreflightStatus::Fail;
    disk.detail = "Training needs about " + gib_text(needed) + " of scratch space, and " +
                  gib_text(*facts.free_bytes) +
                  " is free. Free up disk space first. The estimate is calibrated after your first "
                  "run.";
  } else {
    disk.detail = "About " + gib_text(needed) + " of scratch space is needed; " +
                  gib_text(*facts.free_bytes) + " is free.";
  }

  PreflightRow queue{PreflightRowId::Queue, "Generation queue", PreflightStatus::Pass, ""};
  if (facts.queue_busy) {
    queue.status = PreflightStatus::Fail;
    queue.detail =
        "The generation queue has work. Training never cancels your takes \u2014 finish, cancel, "
        "or clear them first.";
  } else {
    queue.detail = "The generation queue is empty. Generation pauses while a training runs.";
  }

  PreflightRow pack{PreflightRowId::Pack, "Training pack", PreflightStatus::Pass, ""};
  if (facts.pack_installed) {
    pack.detail = "The training pack is installed.";
  } else {
    pack.status = PreflightStatus::Fail;
    pack.detail = "Training needs the training pack. Install it from this page first.";
  }

  r.rows = {gpu, disk, queue, pack};
  // Warnings leave ok true, so tight memory or an unmeasured disk does not stop training.
  r.ok = true;
  for (const auto& row : r.rows)
    if (row.status == PreflightStatus::Fail) r.ok = false;
  return r;
}

}  // namespace vorel::hardware
