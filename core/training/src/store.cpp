/*
 * Keeps the training jobs in memory behind one mutex and writes them out through a document store.
 * ensure_loaded brings the saved jobs in once; after that, most edits change memory only, and the
 * caller has to follow with persist to write them and publish to tell the listener. Loading and
 * saving happen outside the lock, with persist working on a copy, so readers do not wait for
 * storage. The store also remembers at most one active job, which take_job_unless_active refuses
 * to remove.
 */
#include "vorel/training/store.hpp"

#include <algorithm>

#include "vorel/storage/log.hpp"

namespace vorel::training {

using contract::TrainingJobStatus;
using contract::TrainingStageStatus;

TrainingStore::TrainingStore(std::shared_ptr<TrainingDocumentStore> documents, Clock clock,
                             JobsListener listener)
    : documents_(std::move(documents)), clock_(std::move(clock)), listener_(std::move(listener)) {}

bool TrainingStore::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

// Safe to repeat: a finished load makes later calls return at once, while a failed load leaves
// loaded_ false so the next call tries again.
std::expected<void, std::string> TrainingStore::ensure_loaded() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return {};
  }
  auto loaded = documents_->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  bool changed = mark_interrupted_training_jobs(loaded->document.jobs);
  {
    std::lock_guard lock(mutex_);
    // The load ran without the lock, so two callers may both have read the document. Without this
    // second check the slower one would replace jobs_ with its older copy and lose edits made
    // since.
    if (loaded_) return {};  // another caller finished first
    version_ = loaded->document.version;
    jobs_ = std::move(loaded->document.jobs);
    loaded_ = true;
  }
  // Writes back the jobs that were just marked as interrupted, or a fresh document when the old
  // one was set aside. A failed save does not fail the load; persist logs it.
  if (changed || loaded->set_aside) (void)persist();
  return {};
}

std::vector<contract::TrainingJobView> TrainingStore::list_views() const {
  std::lock_guard lock(mutex_);
  std::vector<contract::TrainingJobView> out;
  out.reserve(jobs_.size());
  for (const TrainingJobRecord& r : jobs_) out.push_back(r.view);
  return out;
}

std::optional<TrainingJobRecord> TrainingStore::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const TrainingJobRecord& r : jobs_)
    if (r.view.id == id) return r;
  return std::nullopt;
}

// Puts the job at the front and saves. If the save fails the job is taken out again, so memory
// does not show a job that the caller was told could not be added.
std::expected<void, TrainingError> TrainingStore::add_job_and_save(TrainingJobRecord record) {
  // Copied before the record is moved into the list, because the rollback below still needs the
  // id.
  std::string id = record.view.id;
  {
    std::lock_guard lock(mutex_);
    jobs_.insert(jobs_.begin(), std::move(record));
  }
  auto saved = persist();
  if (!saved) remove_job(id);
  return saved;
}

bool TrainingStore::remove_job(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const TrainingJobRecord& r) { return r.view.id == id; });
  if (it == jobs_.end()) return false;
  jobs_.erase(it);
  return true;
}

// True also when no job has this id, since take_job_unless_active then returns an empty but
// present TakenJobs. Only the active job gives false.
bool TrainingStore::remove_job_unless_active(std::string_view id) {
  return take_job_unless_active(id).has_value();
}

// Removes every record with this id and returns each with its old index, so that put_back can undo
// the removal. The active check and the removal share one lock, so the job cannot become active in
// between.
std::optional<TrainingStore::TakenJobs> TrainingStore::take_job_unless_active(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (active_ && *active_ == id) return std::nullopt;
  TakenJobs taken;
  std::vector<TrainingJobRecord> kept;
  kept.reserve(jobs_.size());
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].view.id == id)
      taken.jobs.emplace_back(i, std::move(jobs_[i]));
    else
      kept.push_back(std::move(jobs_[i]));
  }
  jobs_ = std::move(kept);
  return taken;
}

void TrainingStore::put_back(TakenJobs taken) {
  std::lock_guard lock(mutex_);
  // Indexes were stored in ascending order, so inserting in that order rebuilds the list. From [A,
  // X, B, X] the taken places are 1 and 3 and [A, B] is kept; inserting at 1 gives [A, X, B], then
  // at 3 the original four.
  for (auto& [place, record] : taken.jobs) {
    // The list may have shrunk since the jobs were taken; a place past the end becomes an append.
    const std::size_t at = std::min(place, jobs_.size());
    jobs_.insert(jobs_.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
  }
}

// Overwrites the record with the same id in its current place. A job that has been removed
// meanwhile is not added again, and the result is false.
bool TrainingStore::restore(TrainingJobRecord record) {
  std::lock_guard lock(mutex_);
  for (TrainingJobRecord& r : jobs_) {
    if (r.view.id != record.view.id) continue;
    r = std::move(record);
    return true;
  }
  return false;
}

std::expected<void, TrainingError> TrainingStore::persist() {
  TrainingDocument snapshot;
  {
    std::lock_guard lock(mutex_);
    refresh_preserved_objects(jobs_);
    snapshot.version = version_;
    snapshot.jobs = jobs_;
  }
  auto saved = documents_->save(snapshot);
  if (!saved) {
    storage::log_warn("vorel::training", "training jobs could not be saved",
                      {{"error", fmt_training_error(saved.error())}});
  }
  return saved;
}

void TrainingStore::publish() {
  // list_views copies under the lock and releases it before the listener runs, so the listener may
  // call the store.
  if (listener_) listener_(list_views());
}

// The common path for edits to one job: finds it, applies the change and stamps updated_at,
// without saving. The change runs while mutex_ is held, so it must only edit the record and not
// call back into the store.
std::expected<void, TrainingError> TrainingStore::update(
    std::string_view id, const std::function<void(TrainingJobRecord&)>& change) {
  std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  for (TrainingJobRecord& r : jobs_) {
    if (r.view.id != id) continue;
    change(r);
    r.view.updated_at = now;
    return {};
  }
  return std::unexpected(TrainingError::message("unknown training job " + std::string(id)));
}

// An empty optional leaves its field as it was, so this cannot clear an old error. A job without
// the named stage still counts as updated.
std::expected<void, TrainingError> TrainingStore::update_job_stage(
    std::string_view id, contract::TrainingStageName stage, std::optional<TrainingStageStatus> status,
    std::optional<double> percent, std::optional<std::string> detail,
    std::optional<std::string> error, std::int64_t time) {
  return update(id, [&](TrainingJobRecord& r) {
    for (contract::TrainingStageRecord& s : r.view.stages) {
      if (s.name != stage) continue;
      if (status) {
        s.status = *status;
        if (*status == TrainingStageStatus::Done || *status == TrainingStageStatus::Failed)
          s.finished_at = time;
        if (*status == TrainingStageStatus::Active) s.started_at = time;
      }
      if (percent) s.percent = *percent;
      if (detail) s.detail = std::move(*detail);
      if (error) s.error = std::move(*error);
      return;
    }
  });
}

std::expected<void, TrainingError> TrainingStore::set_server_status(std::string_view id,
                                                                   std::optional<std::string> status) {
  return update(id, [&](TrainingJobRecord& r) { r.view.server_status = std::move(status); });
}

std::expected<void, TrainingError> TrainingStore::mark_uploading(std::string_view id) {
  return update(id, [](TrainingJobRecord& r) {
    r.view.status = TrainingJobStatus::Uploading;
    r.view.error.reset();
  });
}

std::expected<void, TrainingError> TrainingStore::mark_live(std::string_view id) {
  return update(id, [](TrainingJobRecord& r) {
    r.view.status = TrainingJobStatus::Live;
    r.view.error.reset();
  });
}

// Goes back to AwaitingUpload, a status from which the upload can be retried, and keeps the reason
// in the job's error.
std::expected<void, TrainingError> TrainingStore::mark_upload_failed(std::string_view id,
                                                                    std::string_view reason) {
  return update(id, [&](TrainingJobRecord& r) {
    r.view.status = TrainingJobStatus::AwaitingUpload;
    r.view.error = "Upload failed: " + std::string(reason);
  });
}

std::expected<void, TrainingError> TrainingStore::mark_upload_rejected(std::string_view id,
                                                                      std::string_view reason) {
  return update(id, [&](TrainingJobRecord& r) {
    r.view.status = TrainingJobStatus::Failed;
    r.view.error = "The community library rejected this training: " + std::string(reason);
  });
}

std::expected<void, TrainingError> TrainingStore::clear_job_error(std::string_view id) {
  return update(id, [](TrainingJobRecord& r) { r.view.error.reset(); });
}

std::expected<void, TrainingError> TrainingStore::reset_uploaded_parts(std::string_view id) {
  return update(id, [](TrainingJobRecord& r) { r.uploaded_parts = json::Object{}; });
}

std::expected<void, TrainingError> TrainingStore::record_uploaded_part(std::string_view id,
                                                                      std::string_view file_name,
                                                                      std::uint64_t part) {
  // Adds the part number once, so recording the same part again changes nothing. The first part of
  // a file creates its list.
  return update(id, [&](TrainingJobRecord& r) {
    if (!r.uploaded_parts) r.uploaded_parts = json::Object{};
    json::Value* list = r.uploaded_parts->find(file_name);
    if (list == nullptr) list = &r.uploaded_parts->insert(std::string(file_name), json::Value(json::Array{}));
    if (!list->is_array()) return;
    for (const json::Value& v : list->as_array())
      if (v.kind() == json::Kind::U64 && v.as_u64() == part) return;
    list->as_array().emplace_back(part);
  });
}

std::optional<std::string> TrainingStore::active_job() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool TrainingStore::claim_active(std::string job_id) {
  std::lock_guard lock(mutex_);
  if (active_) return false;
  active_ = std::move(job_id);
  return true;
}

void TrainingStore::release_active(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  // Only the holder's id frees the slot, so a late release from one job cannot end another job's
  // claim.
  if (active_ && *active_ == job_id) active_.reset();
}

}  // namespace vorel::training
