/*
 * Carries out the "training:" verbs: it lists jobs, reserves private names, and starts, cancels,
 * resumes and deletes trainings. Start needs a folder selection and a name claim that were
 * registered beforehand, and uses them up only once the new job is saved and handed over. The
 * store's active slot keeps trainings from overlapping, so start and resume take it before they
 * change the store and give it back if their save fails. The work itself is done by the run_job
 * seam, which shares an atomic flag with cancel. Selections, claims and the flag each have their
 * own mutex, and no method here holds two of them at once.
 */
#include "vorel/training/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/hex.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/training/pipeline.hpp"

namespace vorel::training {
namespace {

namespace fs = std::filesystem;
using contract::AdapterVisibility;
using contract::TrainingCategory;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;

}  // namespace

// Absent optionals are left out of the object instead of being written as null, so a reader must
// test whether the key is there.
json::Value training_reserve_answer(bool available, AdapterVisibility visibility,
                                    std::optional<std::string> training_id,
                                    std::optional<std::uint64_t> version,
                                    std::optional<std::string_view> message) {
  json::Object o;
  o.push_back("available", json::Value(available));
  o.push_back("visibility", json::to_value(visibility));
  if (training_id) o.push_back("trainingId", json::Value(*training_id));
  if (version) o.push_back("version", json::Value(*version));
  if (message) o.push_back("message", json::Value(std::string(*message)));
  return json::Value(std::move(o));
}

// The name must be a valid slug and clash with neither a job nor a library adapter. The library is
// also searched for the suffixed forms, so an adapter called "foo (groove)" blocks the name "foo".
// training_id_out is written only on success, which lets reserve_name tell a refusal by its empty
// id.
json::Value reserve_private_training_name(std::string_view name,
                                          const std::vector<std::string>& job_names,
                                          const std::vector<std::string>& library_names,
                                          std::string* training_id_out) {
  if (!json::is_valid_slug(name))
    return training_reserve_answer(false, AdapterVisibility::Private, {}, {}, kTrainingNameRuleText);
  const std::string n(name);
  bool taken = std::find(job_names.begin(), job_names.end(), n) != job_names.end();
  for (const std::string& l : library_names)
    taken = taken || l == n || l == n + " (texture)" || l == n + " (groove)";
  if (taken) return training_reserve_answer(false, AdapterVisibility::Private, {}, {}, kTrainingNameTakenText);
  // Eight random bytes give 16 hex digits, so the id is 22 characters long with its prefix.
  std::string id = "local-" + storage::hex_encode(storage::random_bytes(8));
  if (training_id_out != nullptr) *training_id_out = id;
  return training_reserve_answer(true, AdapterVisibility::Private, id, 1, std::nullopt);
}

// The result is the order in which the stages are listed in the job. Texture comes before groove
// however the categories are ordered, and a repeated category adds nothing because only its
// presence is tested. A private job with texture alone gets seven stages: the four common ones,
// TrainTexture, Export and Register. A community job with both categories gets nine.
std::vector<TrainingStageName> initial_training_stages(const std::vector<TrainingCategory>& categories,
                                                       AdapterVisibility visibility) {
  std::vector<TrainingStageName> out = {TrainingStageName::Scan, TrainingStageName::Stems,
                                        TrainingStageName::Tag, TrainingStageName::Dataset};
  auto has = [&](TrainingCategory c) {
    return std::find(categories.begin(), categories.end(), c) != categories.end();
  };
  if (has(TrainingCategory::Texture)) out.push_back(TrainingStageName::TrainTexture);
  if (has(TrainingCategory::Groove)) out.push_back(TrainingStageName::TrainGroove);
  out.push_back(TrainingStageName::Export);
  if (visibility == AdapterVisibility::Community) {
    out.push_back(TrainingStageName::Upload);
    out.push_back(TrainingStageName::Pulldown);
  } else {
    out.push_back(TrainingStageName::Register);
  }
  return out;
}

// Returns true only if something was deleted. The parent is compared as written, without resolving
// either path, so the stored folder must be spelled the way start() built it. With "/t" as the
// training folder, "/t/a" is accepted, while "/t/a/b" has the wrong parent and "/t/a/" has an
// empty last component.
bool remove_job_scratch_dir(const fs::path& training_dir, std::string_view scratch_dir) {
  const fs::path scratch(scratch_dir);
  const fs::path name = scratch.filename();
  // Exactly one plain component below the training folder: "..", a sibling
  // with the same prefix and deeper paths all stay.
  if (name.empty() || name == "." || name == ".." || scratch.parent_path() != training_dir)
    return false;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link: the link is removed
  // below and its target is left alone.
  if (::lstat(scratch.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return ::unlink(scratch.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;  // remove_all removes links inside without following them
  // On failure remove_all returns the largest unsigned value, which is also above 0, so the error
  // code has to be tested as well.
  return fs::remove_all(scratch, ec) > 0 && !ec;
}

TrainingJobService::TrainingJobService(std::shared_ptr<TrainingStore> store, TrainingServiceSeams seams)
    : store_(std::move(store)), seams_(std::move(seams)) {}

// A second selection under the same token replaces the first. start() looks it up by the folder
// token in its input.
void TrainingJobService::put_folder_selection(std::string token, FolderSelection selection) {
  std::lock_guard lock(selections_mutex_);
  selections_[std::move(token)] = std::move(selection);
}

// A later claim for the same training id replaces the earlier one. The token is registered first,
// while claim still holds it, since the move below empties the claim.
void TrainingJobService::put_name_claim(std::string training_id, TrainingNameClaim claim) {
  // The claim token may outlive the claim in a job record: kept registered.
  (void)storage::SecretRegistry::hold(claim.claim_token);
  std::lock_guard lock(claims_mutex_);
  claims_[std::move(training_id)] = std::move(claim);
}

// The pointer is copied under the lock, so the caller's flag stays alive even if a later start or
// resume puts a new one in place.
std::shared_ptr<std::atomic<bool>> TrainingJobService::cancel_flag() const {
  std::lock_guard lock(cancel_mutex_);
  return cancel_;
}

// Without the seam the service counts as private.
bool TrainingJobService::community_mode() const {
  return seams_.trainings_service_configured && seams_.trainings_service_configured();
}

std::expected<void, std::string> TrainingJobService::loaded() { return store_->ensure_loaded(); }

// A missing argument is read as null, so each verb does its own checking of what it gets.
// Preflight and visibility are answered without loading the store, and an unknown verb is an
// error.
std::expected<json::Value, std::string> TrainingJobService::call(std::string_view verb,
                                                                 const json::Array& args) {
  static const json::Value null;
  const json::Value& arg0 = args.empty() ? null : args[0];
  if (verb == "training:preflight") {
    if (!seams_.preflight_report) return std::unexpected(std::string("training is not initialized"));
    return seams_.preflight_report();
  }
  if (verb == "training:start") return start(arg0);
  if (verb == "training:list") return list();
  if (verb == "training:cancel") return cancel(json::js_string_of_value(arg0));
  if (verb == "training:resume") return resume(json::js_string_of_value(arg0));
  if (verb == "training:deleteJob") return delete_job(json::js_string_of_value(arg0));
  if (verb == "training:visibility")
    return json::Value(std::string(community_mode() ? "community" : "private"));
  // This verb makes a private reservation whatever community_mode() says. Community names go
  // through reserve_community_training_name, which needs to wait for the network.
  if (verb == "training:reserveName") return reserve_name(arg0);
  if (verb == "training:retryUpload") return std::unexpected(std::string(kCommunityUploadsUnavailableText));
  return std::unexpected("unknown training verb " + std::string(verb));
}

std::expected<json::Value, std::string> TrainingJobService::list() {
  if (auto l = loaded(); !l) return std::unexpected(l.error());
  json::Array out;
  for (const auto& v : store_->list_views()) out.push_back(json::to_value(v));
  return json::Value(std::move(out));
}

std::expected<json::Value, std::string> TrainingJobService::reserve_name(const json::Value& arg) {
  const std::string name = json::js_string_of_value(arg);
  if (auto l = loaded(); !l) return std::unexpected(l.error());
  std::vector<std::string> job_names;
  for (const auto& v : store_->list_views()) job_names.push_back(v.name);
  // Without the seam the default value is a successful empty list, so only job names are compared.
  // If the seam fails, the reservation stops, because the name could not be checked against the
  // library.
  auto library = seams_.library_adapter_names ? seams_.library_adapter_names()
                                              : std::expected<std::vector<std::string>, std::string>{};
  if (!library) return std::unexpected(library.error());
  std::string id;
  json::Value answer = reserve_private_training_name(name, job_names, *library, &id);
  // An empty id means the name was refused. A private claim has no token, but it is still needed
  // because start() demands a claim for each training id.
  if (!id.empty()) put_name_claim(id, TrainingNameClaim{"", AdapterVisibility::Private});
  return answer;
}

// All checks on the input come first, then the active slot is taken, the job is saved, and only
// then does the run begin. A return before the save leaves the selection and the claim in place,
// so the caller can correct the problem and start again with the same token and id.
std::expected<json::Value, std::string> TrainingJobService::start(const json::Value& arg) {
  auto input = contract::read_training_start_input(arg);
  // Above 2^53 - 1 the version would not survive the next load of jobs.json.
  if (!input || input->version > 9007199254740991ull)
    return std::unexpected(std::string("training input is invalid"));
  // Selection and claim are copied out under their locks, so nothing below depends on map entries
  // that another call may replace or erase.
  std::optional<FolderSelection> selection;
  {
    std::lock_guard lock(selections_mutex_);
    if (auto it = selections_.find(input->folder_token); it != selections_.end()) selection = it->second;
  }
  if (!selection)
    return std::unexpected(std::string("Pick the song folder again \u2014 the selection expired."));
  std::optional<TrainingNameClaim> claim;
  {
    std::lock_guard lock(claims_mutex_);
    if (auto it = claims_.find(input->training_id); it != claims_.end()) claim = it->second;
  }
  if (!claim)
    return std::unexpected(std::string("Reserve the training name again \u2014 the claim expired."));
  // The visibility comes from the stored claim and not from the input. It decides which
  // acknowledgements are needed: rights for both kinds, and the public upload as well for
  // community.
  const bool community = claim->visibility == AdapterVisibility::Community;
  if (!input->rights_attested || (community && !input->public_upload_acknowledged))
    return std::unexpected(
        std::string("The training acknowledgements are required before anything runs."));
  // Without the seam there is no hardware gate. The track count is the one stored with the
  // selection.
  if (seams_.preflight_ok && !seams_.preflight_ok(selection->track_count))
    return std::unexpected(std::string("The hardware preflight is failing; fix its rows first."));
  if (auto l = loaded(); !l) return std::unexpected(l.error());
  // The folder sits directly below training_dir, which is the only place remove_job_scratch_dir
  // accepts. A folder left by an earlier failed attempt is no error for create_directories, so a
  // retry uses it again.
  const fs::path scratch = seams_.training_dir / input->training_id;
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) return std::unexpected(ec.message());
  const std::int64_t now = seams_.clock();
  std::optional<double> vram = seams_.gpu_memory_total_mb ? seams_.gpu_memory_total_mb() : std::nullopt;

  if (store_->active_job()) return std::unexpected(std::string("a training is already running"));
  if (input->categories.empty()) return std::unexpected(std::string("choose Texture, Groove, or both"));
  TrainingJobRecord job;
  job.view.id = new_training_job_id(now);
  // The active_job() test above only gives an early answer. Another call can take the slot in
  // between, so the result of claim_active is what decides. From here on, a failure has to release
  // the slot.
  if (!store_->claim_active(job.view.id))
    return std::unexpected(std::string("a training is already running"));
  job.view.name = input->name;
  job.view.training_id = input->training_id;
  job.view.version = input->version;
  job.view.categories = input->categories;
  job.view.visibility = claim->visibility;
  if (community) job.view.consent.public_upload_acknowledged_at = now;
  job.view.consent.rights_attested_at = now;
  job.view.stages = new_training_stage_list(initial_training_stages(input->categories, claim->visibility));
  job.view.status = TrainingJobStatus::Running;
  job.view.advanced = input->advanced;
  job.view.created_at = now;
  job.view.updated_at = now;
  job.claim_token = claim->claim_token;
  job.folder_path = selection->folder_path;
  job.scratch_dir = scratch.string();
  // The field is an optional inside an optional. The outer one stays empty when there was no
  // reading, and build_stage_params treats both empty forms alike.
  if (vram) job.vram_total_mb = std::optional<double>(*vram);
  // The view is copied because the job is moved into the store below, while its id and the answer
  // are still needed.
  const contract::TrainingJobView view = job.view;
  // Each run gets a fresh flag, so a cancel meant for an earlier run cannot stop this one. It is
  // installed before run_job, so a cancel that arrives early reaches the right run.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(cancel_mutex_);
    cancel_ = flag;
  }
  // A job whose save failed would vanish at the next start: it is taken
  // back, nothing runs, and the claim and selection stay for a retry.
  if (auto saved = store_->add_job_and_save(std::move(job)); !saved) {
    store_->release_active(view.id);
    return std::unexpected(fmt_training_error(saved.error()));
  }
  store_->publish();
  if (seams_.run_job) seams_.run_job(view.id, flag);
  {
    // The claim and the selection are used up only now. Starting again with the same id or token
    // needs a new reservation and a new folder choice.
    std::lock_guard lock(claims_mutex_);
    claims_.erase(input->training_id);
  }
  {
    std::lock_guard lock(selections_mutex_);
    selections_.erase(input->folder_token);
  }
  return json::to_value(view);
}

// Only raises the flag and returns. The job record and the active slot are left as they are, since
// ending the run is up to the code that holds the flag, such as run_stage, which looks at it
// between polls.
std::expected<json::Value, std::string> TrainingJobService::cancel(const std::string& id) {
  if (auto l = loaded(); !l) return std::unexpected(l.error());
  auto active = store_->active_job();
  if (!active || *active != id) return std::unexpected(std::string("that training is not running"));
  if (auto flag = cancel_flag()) flag->exchange(true);
  return json::Value();
}

std::expected<json::Value, std::string> TrainingJobService::resume(const std::string& id) {
  if (auto l = loaded(); !l) return std::unexpected(l.error());
  if (store_->active_job()) return std::unexpected(std::string("a training is already running"));
  // This record is what restore() puts back if the save fails, so it has to be fetched before
  // update() changes the job.
  auto job = store_->find(id);
  if (!job) return std::unexpected("unknown training job " + id);
  if (job->view.status != TrainingJobStatus::Interrupted && job->view.status != TrainingJobStatus::Failed)
    return std::unexpected(std::string("only an interrupted or failed training can be resumed"));
  if (!store_->claim_active(id)) return std::unexpected(std::string("a training is already running"));
  // Only failed stages go back to the queue, and stages in another state keep it, so finished work
  // is not queued again. If no stage of an interrupted job has failed, only the job's own status
  // and error change.
  auto changed = store_->update(id, [](TrainingJobRecord& r) {
    for (contract::TrainingStageRecord& s : r.view.stages) {
      if (s.status != TrainingStageStatus::Failed) continue;
      s.status = TrainingStageStatus::Queued;
      s.percent = 0;
      s.error.reset();
    }
    r.view.status = TrainingJobStatus::Running;
    r.view.error.reset();
  });
  if (!changed) {
    store_->release_active(id);
    return std::unexpected(fmt_training_error(changed.error()));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(cancel_mutex_);
    cancel_ = flag;
  }
  // Read after the update, so the answer already shows the job as running with its stages
  // re-queued.
  contract::TrainingJobView view = store_->find(id)->view;
  // A resume that is not on disk would come back as failed at the next start
  // with its stages already re-queued: nothing runs, the job stays as it was.
  if (auto saved = store_->persist(); !saved) {
    store_->restore(std::move(*job));
    store_->release_active(id);
    return std::unexpected(fmt_training_error(saved.error()));
  }
  store_->publish();
  if (seams_.run_job) seams_.run_job(id, flag);
  return json::to_value(view);
}

// Takes the job out of memory, saves, and deletes the files last. If the save fails, what was
// taken is put back. If nothing was taken, there is no folder to remove, but the save and publish
// still run and the call succeeds.
std::expected<json::Value, std::string> TrainingJobService::delete_job(const std::string& id) {
  if (auto l = loaded(); !l) return std::unexpected(l.error());
  auto taken = store_->take_job_unless_active(id);
  if (!taken) return std::unexpected(std::string("cancel the training before deleting it"));
  // The job stays in jobs.json until a save says otherwise, so its files stay
  // with it: a restart must not find a job whose checkpoint is gone.
  std::optional<std::string> scratch_dir;
  if (!taken->jobs.empty()) scratch_dir = taken->jobs.front().second.scratch_dir;
  if (auto saved = store_->persist(); !saved) {
    store_->put_back(std::move(*taken));
    return std::unexpected(fmt_training_error(saved.error()));
  }
  store_->publish();
  // The result is ignored: the job is already gone from the saved list, so a folder that could not
  // be removed does not turn the deletion into an error.
  if (scratch_dir) remove_job_scratch_dir(seams_.training_dir, *scratch_dir);
  return json::Value();
}

}  // namespace vorel::training
