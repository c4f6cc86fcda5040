#pragma once

// The training verbs' side of the training service: the folder selection
// and name claim tables, and start, list, cancel, resume, deleteJob,
// visibility, reserveName and retryUpload over the job list. The run of a
// job (its stages on the training sidecar) is handed to the `run_job` seam,
// which must end the job and release the active slot when it finishes.
//
// Threading: every member may be called from any thread; calls block on
// file work (call them from the blocking pool). Each table has its own lock,
// never held across file work or a seam call. Shared by reference counting.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/contract/training_records.hpp"
#include "vorel/json/value.hpp"
#include "vorel/training/store.hpp"

namespace vorel::training {

inline constexpr std::string_view kTrainingNameRuleText =
    "Names use 3-40 characters: lowercase letters, digits, and hyphens, starting with a letter or "
    "digit.";
inline constexpr std::string_view kTrainingNameTakenText =
    "One of your trainings or styles already uses this name.";
inline constexpr std::string_view kCommunityUploadsUnavailableText =
    "Community uploads are not available in this build.";

// A folder the scan accepted, kept under its token until a start uses it.
struct FolderSelection {
  std::string folder_path;
  std::uint64_t track_count = 0;
};

struct TrainingNameClaim {
  std::string claim_token;  // empty for a local, private claim
  contract::AdapterVisibility visibility = contract::AdapterVisibility::Private;
};

struct TrainingServiceSeams {
  std::filesystem::path training_dir;  // the data folder's `training` folder
  std::function<std::int64_t()> clock;  // Unix milliseconds
  // Display names of the library's adapters, or the library's error text.
  std::function<std::expected<std::vector<std::string>, std::string>()> library_adapter_names;
  // The hardware preflight's verdict for a folder of that many tracks.
  std::function<bool(std::optional<std::uint64_t>)> preflight_ok;
  // The `training:preflight` report (no folder, so no track count).
  std::function<json::Value()> preflight_report;
  std::function<std::optional<double>()> gpu_memory_total_mb;
  // Whether this build reaches the community trainings service (asked at
  // each call); empty: never, every training is private.
  std::function<bool()> trainings_service_configured;
  // Starts the detached run of a job; the flag turns true on cancel.
  std::function<void(std::string job_id, std::shared_ptr<std::atomic<bool>> cancel)> run_job;
};

// The answer of `training:reserveName`, each optional key left out when absent.
json::Value training_reserve_answer(bool available, contract::AdapterVisibility visibility,
                                    std::optional<std::string> training_id,
                                    std::optional<std::uint64_t> version,
                                    std::optional<std::string_view> message);
// The local reservation: {available, visibility, trainingId?, version?, message?}.
json::Value reserve_private_training_name(std::string_view name,
                                          const std::vector<std::string>& job_names,
                                          const std::vector<std::string>& library_names,
                                          std::string* training_id_out = nullptr);
// scan, stems, tag, dataset, [train-texture], [train-groove], export, then
// upload and pulldown (community) or register (private).
std::vector<contract::TrainingStageName> initial_training_stages(
    const std::vector<contract::TrainingCategory>& categories, contract::AdapterVisibility visibility);
// Removes `scratch_dir` only when it is exactly one component (not "." or
// "..") below `training_dir`; a link there is unlinked, never followed.
// Answers whether anything was removed.
bool remove_job_scratch_dir(const std::filesystem::path& training_dir, std::string_view scratch_dir);

class TrainingJobService {
 public:
  TrainingJobService(std::shared_ptr<TrainingStore> store, TrainingServiceSeams seams);

  // Answers one training verb: the answer value, or the error text.
  // `training:reserveName` here is the private reservation; in community
  // mode the caller sends it to `reserve_community_training_name` instead.
  std::expected<json::Value, std::string> call(std::string_view verb, const json::Array& args);

  void put_folder_selection(std::string token, FolderSelection selection);
  void put_name_claim(std::string training_id, TrainingNameClaim claim);
  TrainingStore& store() { return *store_; }
  // Community mode: the trainings service is configured right now.
  bool community_mode() const;
  // The active job's cancel flag, for the run task.
  std::shared_ptr<std::atomic<bool>> cancel_flag() const;

 private:
  std::expected<json::Value, std::string> start(const json::Value& arg);
  std::expected<json::Value, std::string> list();
  std::expected<json::Value, std::string> cancel(const std::string& id);
  std::expected<json::Value, std::string> resume(const std::string& id);
  std::expected<json::Value, std::string> delete_job(const std::string& id);
  std::expected<json::Value, std::string> reserve_name(const json::Value& name);
  std::expected<void, std::string> loaded();

  std::shared_ptr<TrainingStore> store_;
  TrainingServiceSeams seams_;
  mutable std::mutex selections_mutex_;
  std::map<std::string, FolderSelection> selections_;
  mutable std::mutex claims_mutex_;
  std::map<std::string, TrainingNameClaim> claims_;
  mutable std::mutex cancel_mutex_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace vorel::training
