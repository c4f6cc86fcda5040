#pragma once

// The in-memory job list behind the training verbs: loaded once from the
// document store (jobs left running marked interrupted), read as views,
// changed by small updates, saved whole and published to a listener.
//
// Threading: every member may be called from any thread. One mutex guards
// the list and the active-training slot; it is held only for copies and
// in-place changes, never across a save or the listener. Saves block the
// calling thread (call them from the blocking pool) and are serialised by
// the document store. Shared by reference counting; the listener must not
// call back into the store synchronously with a lock of its own held.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/contract/training_records.hpp"
#include "vorel/training/error.hpp"
#include "vorel/training/job_store.hpp"

namespace vorel::training {

class TrainingStore {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds
  using JobsListener = std::function<void(std::vector<contract::TrainingJobView>)>;

  TrainingStore(std::shared_ptr<TrainingDocumentStore> documents, Clock clock,
                JobsListener listener);

  // Loads the document once (later calls answer at once); on a read failure
  // the list stays unloaded and the next call retries. After loading, jobs
  // left running are marked interrupted and the document saved when the
  // marking changed it or a refused file was set aside.
  std::expected<void, std::string> ensure_loaded();
  bool loaded() const;

  std::vector<contract::TrainingJobView> list_views() const;
  std::optional<TrainingJobRecord> find(std::string_view id) const;

  // Puts a new job first (newest first) and saves; on a failed save the job is taken out
  // again and the save's error answered.
  std::expected<void, TrainingError> add_job_and_save(TrainingJobRecord record);
  // Removes a job (false when absent).
  bool remove_job(std::string_view id);
  // Under one holding of the lock: refuses (false) when `id` holds the
  // active-training slot, else removes every job with that id (true, also
  // when none had it). Nothing can claim the slot for the job in between.
  bool remove_job_unless_active(std::string_view id);

  // Jobs taken out of the list with their former places, for put_back.
  struct TakenJobs {
    std::vector<std::pair<std::size_t, TrainingJobRecord>> jobs;  // ascending places
  };
  // remove_job_unless_active that answers what it took (nullopt when refused).
  std::optional<TakenJobs> take_job_unless_active(std::string_view id);
  // Puts taken jobs back at their former places (at most at the list's end).
  void put_back(TakenJobs taken);
  // Replaces the job with the record's id by the record as it is, updatedAt
  // included; false when absent.
  bool restore(TrainingJobRecord record);

  // Saves a snapshot; a failure is logged ("training jobs could not be
  // saved") and answered.
  std::expected<void, TrainingError> persist();
  // Hands the current views to the listener (outside the lock).
  void publish();

  // Applies `change` to the job with `id` and sets its updatedAt to now;
  // "unknown training job <id>" when absent, nothing changed.
  std::expected<void, TrainingError> update(std::string_view id,
                                            const std::function<void(TrainingJobRecord&)>& change);

  // The stage update: status (with its time), percent, detail, error; an
  // absent error keeps the old one.
  std::expected<void, TrainingError> update_job_stage(
      std::string_view id, contract::TrainingStageName stage,
      std::optional<contract::TrainingStageStatus> status, std::optional<double> percent,
      std::optional<std::string> detail, std::optional<std::string> error, std::int64_t time);
  std::expected<void, TrainingError> set_server_status(std::string_view id,
                                                       std::optional<std::string> status);
  std::expected<void, TrainingError> mark_uploading(std::string_view id);
  std::expected<void, TrainingError> mark_live(std::string_view id);
  std::expected<void, TrainingError> mark_upload_failed(std::string_view id, std::string_view reason);
  std::expected<void, TrainingError> mark_upload_rejected(std::string_view id,
                                                          std::string_view reason);
  std::expected<void, TrainingError> clear_job_error(std::string_view id);
  std::expected<void, TrainingError> reset_uploaded_parts(std::string_view id);
  std::expected<void, TrainingError> record_uploaded_part(std::string_view id,
                                                          std::string_view file_name,
                                                          std::uint64_t part);

  // The job id of the one training running now, if any.
  std::optional<std::string> active_job() const;
  // Claims the slot for `job_id`; false when another job holds it.
  bool claim_active(std::string job_id);
  void release_active(std::string_view job_id);

  std::int64_t now() const { return clock_(); }

 private:
  std::shared_ptr<TrainingDocumentStore> documents_;
  Clock clock_;
  JobsListener listener_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  std::uint8_t version_ = 1;
  std::vector<TrainingJobRecord> jobs_;
  std::optional<std::string> active_;
};

}  // namespace vorel::training
