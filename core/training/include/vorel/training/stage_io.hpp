#pragma once

// What each sidecar stage of a training is given and how its answer is read
// back into the job: stage params, the quick scan's params, the consent
// digest, the readers of the train, scan and export outputs, and the import
// requests of the register stage. Pure functions over copies; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vorel/contract/adapter_records.hpp"
#include "vorel/contract/training_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/training/job_store.hpp"

namespace vorel::training {

inline constexpr std::string_view kNoArtifactsText = "the export stage produced no adapter artifacts";

// `scratchDir`/output/`file_name`: where a stage leaves its files.
std::filesystem::path stage_output_path(const TrainingJobRecord& job, std::string_view file_name);
// The params object of one sidecar stage.
json::Value build_stage_params(const TrainingJobRecord& job, contract::TrainingStageName stage,
                               std::uint32_t threads);
// The folder dialog's quick scan: no ingest, at most 200 tracks.
json::Value build_training_scan_input(const std::filesystem::path& folder,
                                      const std::filesystem::path& scratch);
// SHA-256 (hex) of the compact {name, trainingId, publicUploadAcknowledgedAt, rightsAttestedAt}.
std::string consent_digest(const TrainingJobRecord& job);

struct TrainingSkippedFile {
  std::string name;    // "unknown" when not told
  std::string reason;  // "unsupported" when not told
};
// One entry per element of a scan's `skipped` array, in order.
std::vector<TrainingSkippedFile> collect_training_skipped_files(const json::Array& skipped);

// The folder scan's answer: {folderToken, folderName, trackCount,
// totalDurationSec, skipped, preflight, vramTotalMb} from the scan stage's
// result (odd or missing members take their defaults).
json::Value training_scan_result(std::string_view folder_token, std::string_view folder_path,
                                 const json::Value& scan_output, json::Value preflight,
                                 std::optional<double> vram_total_mb);
// The scan stage's track count: finite and positive, truncated; else 0.
std::uint64_t scanned_track_count(const json::Value& scan_output);

// After train-texture / train-groove: the category's profile, when the
// output has a text tier.
void record_resolved_profile(TrainingJobRecord& job, contract::TrainingStageName stage,
                             const json::Value& output);
// After scan: the folder summary, when the output has a numeric trackCount.
void apply_scan_output(TrainingJobRecord& job, const json::Value& output);
using FileHasher =
    std::function<std::expected<storage::FileDigest, std::string>(const std::filesystem::path&)>;
// After export: the artifacts replaced by the listed adapter files, each
// hashed; the hasher's text or kNoArtifactsText on failure.
std::expected<void, std::string> apply_export_output(TrainingJobRecord& job, const json::Value& output,
                                                     const FileHasher& hash);

// The job's name, or with " (<category>)" when it has two or more artifacts.
std::string training_artifact_display_name(const TrainingJobRecord& job, std::size_t index);

struct PrivateImportRequest {
  std::filesystem::path file;
  contract::AdapterImportDetails details;
  std::int64_t imported_at = 0;
};
// One import per artifact, in artifact order, all stamped `now`.
std::vector<PrivateImportRequest> build_private_import_requests(const TrainingJobRecord& job,
                                                                std::int64_t now);

}  // namespace vorel::training
