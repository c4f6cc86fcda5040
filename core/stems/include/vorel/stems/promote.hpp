#pragma once

// The staging folder of a split and the promotion of its stems into a stem
// set: every staged file is checked against the separator's declaration,
// opened once without following links, measured, checked against the
// track, hashed and synced through that descriptor; `set.v1.json` is
// written synced in staging; the folder is published by one
// renameat2(RENAME_NOREPLACE) into `stems/<job id>`, then `stems` is synced.
// A failure leaves no set and the staging folder in place.
//
// Asynchronous operations run their file work on the runtime's blocking
// pool. No state; no locks.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/processor_api/transform.hpp"
#include "vorel/stems/set_record.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::stems {

class StemHostHooks;

inline constexpr std::uint64_t kMinStemFileBytes = 45;
inline constexpr std::uint64_t kMaxStemFileBytes = 536870912;

// "invalid stem job id" unless a short id.
std::expected<std::filesystem::path, std::string> stem_staging_dir(
    const std::filesystem::path& track_folder, std::string_view job_id);
// Empties and creates the job's staging folder; its absolute path.
std::expected<std::filesystem::path, std::string> prepare_stem_staging(
    const std::filesystem::path& track_folder, std::string_view job_id);
// The job's staging folder, or with no id the whole `.staging`.
std::expected<void, std::string> discard_stem_staging(const std::filesystem::path& track_folder,
                                                      std::optional<std::string> job_id);

struct PromotionInput {
  std::filesystem::path track_folder;
  std::string track_id;
  std::string job_id;
  std::string source_sha256;
  std::vector<processor_api::TransformOutputV2> outputs;
  double compute_ms = 0;
  double residual_db = 0;
  std::string provider_id;
  std::string provider_name;
  std::string provider_version;
  std::string model;
  std::string backend;
  std::optional<std::string> notice;
  double track_duration_sec = 0;
  std::uint32_t track_sample_rate_hz = 0;
  std::int64_t created_at = 0;
  // Test-only: called at "stems-synced", "record-written", "renamed".
  std::function<void(std::string_view)> fault_point;
};

boost::asio::awaitable<std::expected<StemSetRecordV1, std::string>> promote_staged_stems(
    runtime::Runtime& rt, std::shared_ptr<StemHostHooks> hooks, PromotionInput input);

// The catalogue's label and description of a model id.
std::pair<std::string, std::string> stem_model_by_id(std::string_view model);

}  // namespace vorel::stems
