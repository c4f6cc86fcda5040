#pragma once

// The training preflight: four rows (graphics memory, scratch disk, queue,
// training pack) and a verdict, from facts the caller measured. Pure; the
// report records are the training records' (declared here until the
// training module owns them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorel::hardware {

enum class PreflightRowId : std::uint8_t { Gpu, Disk, Queue, Pack };
enum class PreflightStatus : std::uint8_t { Pass, Warn, Fail };

struct PreflightRow {
  PreflightRowId id = PreflightRowId::Gpu;
  std::string label;
  PreflightStatus status = PreflightStatus::Pass;
  std::string detail;
};

struct TrainingPreflightReport {
  std::vector<PreflightRow> rows;  // gpu, disk, queue, pack
  bool ok = false;                 // no row failed
  std::uint64_t generated_at = 0;  // ms since the Unix epoch
};

struct PreflightFacts {
  std::optional<std::uint64_t> gpu_memory_mb;  // absent: the NVIDIA tool said nothing
  std::optional<std::uint64_t> free_bytes;     // absent: not measured
  std::optional<std::uint32_t> track_count;    // absent: no folder scanned
  bool queue_busy = false;
  bool pack_installed = false;
};

TrainingPreflightReport training_gpu_verdict(const PreflightFacts& facts,
                                             std::uint64_t generated_at);

}  // namespace vorel::hardware
