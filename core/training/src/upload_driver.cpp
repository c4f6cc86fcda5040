/*
 * Takes one job from upload to published: it uploads, polls the server until the training is live,
 * then downloads and imports the published adapters. upload_flow_driver_poll runs these phases in
 * order and writes most failures into the job instead of returning them. A background task and an
 * explicit retry both lead to it, and both first take an InFlightClaim, so the same job is not
 * driven twice at once within a context. Which failure occurred decides whether the job can be
 * picked up again later.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/json/ecma.hpp"
#include "vorel/training/upload.hpp"

namespace vorel::training {

namespace asio = boost::asio;
using contract::AdapterVisibility;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;
using Done = std::expected<void, TrainingError>;

namespace {

constexpr std::string_view kWaitingFirst = "Waiting for validation\u2026";
constexpr std::string_view kWaitingLater = "Waiting for the community library to validate and publish\u2026";
constexpr std::string_view kUnknownTraining = "the server no longer knows this training";

// The statuses from which a run may start. Uploading is included so that an interrupted run, or
// one still waiting for publication, can continue.
bool uploadable(TrainingJobStatus s) {
  return s == TrainingJobStatus::AwaitingUpload || s == TrainingJobStatus::Uploading;
}

// A private job is refused whatever else is recorded. Otherwise both the acknowledgement of a
// public upload and a rights time above 0 are needed.
bool has_consent(const TrainingJobRecord& job) {
  if (job.view.visibility == AdapterVisibility::Private) return false;
  return job.view.consent.public_upload_acknowledged_at.has_value() && job.view.consent.rights_attested_at > 0;
}

asio::awaitable<Done> report(std::shared_ptr<UploadContext> ctx, StageReport r) {
  auto reporting = report_upload_stage(std::move(ctx), std::move(r));
  co_return co_await std::move(reporting);
}

// Leaves the other fields empty, and empty fields do not change the stored stage, so callers set
// just what they want to alter.
StageReport pulldown_report(const std::string& id) {
  StageReport r;
  r.job_id = id;
  r.stage = TrainingStageName::Pulldown;
  return r;
}

// Asks for the training's status until it is live (success) or refused
// (the refusal variant); any other failure ends the wait.
asio::awaitable<Done> wait_for_publication(std::shared_ptr<UploadContext> ctx, const TrainingJobRecord& job) {
  const std::string& id = job.view.id;
  {
    StageReport r = pulldown_report(id);
    r.status = TrainingStageStatus::Active;
    r.detail = std::string(kWaitingFirst);
    auto reporting = report(ctx, std::move(r));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return reported;
  }
  // There is no limit on the number of rounds. The loop ends on "live", on a refusal, when the
  // request itself fails or when the store no longer has the job.
  for (;;) {
    TrainingsCall call;
    call.method = "GET";
    call.path = "status.php?id=" + json::encode_uri_component(job.view.training_id);
    auto asking = ctx->trainings(std::move(call));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(TrainingError::message(std::move(answer.error())));
    const json::Value* ok = answer->body.find("ok");
    if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
      const json::Value* status = answer->body.find("status");
      std::string text = status != nullptr && !status->is_null() ? json::js_string_of_value(*status) : "";
      // Stored before the status is judged, so the job also shows the server's word when that word
      // ends the wait.
      if (auto r = ctx->store->set_server_status(id, text); !r) co_return std::unexpected(std::move(r.error()));
      {
        auto saving = save_training_jobs(ctx);
        co_await std::move(saving);
      }
      // These are final answers, returned as refusals so that record_wait_failure marks the job as
      // failed. The server's reason is used if it is a string, otherwise the status word itself.
      if (text == "rejected" || text == "flagged" || text == "removed") {
        const json::Value* reason = answer->body.find("reason");
        co_return std::unexpected(
            TrainingError::refusal(reason != nullptr && reason->is_string() ? reason->as_string() : text));
      }
      if (text == "live") co_return Done();
    } else if (answer->status == 404) {
      co_return std::unexpected(TrainingError::refusal(std::string(kUnknownTraining)));
    }
    StageReport r = pulldown_report(id);
    r.detail = std::string(kWaitingLater);
    auto reporting = report(ctx, std::move(r));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return reported;
    auto sleeping = ctx->sleeper(ctx->poll_interval_ms);
    co_await std::move(sleeping);
  }
}

// Downloads and imports every artifact; the pull-down folder goes whatever
// happened, adapters imported before a failure stay.
asio::awaitable<Done> pull_down(std::shared_ptr<UploadContext> ctx, const TrainingJobRecord& job) {
  {
    StageReport r = pulldown_report(job.view.id);
    r.percent = 50.0;
    r.detail = std::string("Downloading your published style\u2026");
    auto reporting = report(ctx, std::move(r));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return reported;
  }
  TrainingEnvironment& env = *ctx->environment;
  auto creating = env.create_pulldown_folder();
  auto folder = co_await std::move(creating);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Starts out as success, so a job without artifacts passes; the first failed download or import
  // ends the loop and is what the function returns.
  Done result;
  for (std::size_t i = 0; i < job.view.artifacts.size() && result; ++i) {
    const contract::TrainingArtifact& a = job.view.artifacts[i];
    const std::string url = published_file_url(ctx->published_base, job, a.file_name);
    const std::filesystem::path destination = *folder / a.file_name;
    auto downloading = env.download_training_adapter(url, a.sha256, a.bytes, destination);
    result = co_await std::move(downloading);
    if (!result) break;
    contract::AdapterImportDetails details;
    details.display_name = training_artifact_display_name(job, i);
    details.source_url = url;
    details.claimed_base_model = std::string(kPulldownClaimedBaseModel);
    details.origin = contract::AdapterOrigin::Yours;
    details.visibility = AdapterVisibility::Community;
    details.training_id = job.view.training_id;
    details.training_version = job.view.version;
    auto importing = env.import_training_adapter(destination, std::move(details), ctx->clock());
    result = co_await std::move(importing);
  }
  // Reached after success and failure alike. The outcome of the removal is ignored, so a folder
  // left behind does not undo a successful import.
  auto removing = env.remove_folder(*folder);
  auto removed = co_await std::move(removing);
  (void)removed;
  co_return result;
}

// The job becomes Live last, after the imports and the stage's Done. If a step before that fails
// without a refusal, the status stays Uploading and the job can be resumed.
asio::awaitable<Done> publish_and_pull_down(std::shared_ptr<UploadContext> ctx, const TrainingJobRecord& job) {
  auto waiting = wait_for_publication(ctx, job);
  auto waited = co_await std::move(waiting);
  if (!waited) co_return waited;
  auto pulling = pull_down(ctx, job);
  auto pulled = co_await std::move(pulling);
  if (!pulled) co_return pulled;
  StageReport r = pulldown_report(job.view.id);
  r.status = TrainingStageStatus::Done;
  r.percent = 100.0;
  auto reporting = report(ctx, std::move(r));
  auto reported = co_await std::move(reporting);
  if (!reported) co_return reported;
  if (auto live = ctx->store->mark_live(job.view.id); !live) co_return std::unexpected(std::move(live.error()));
  auto saving = save_training_jobs(ctx);
  co_await std::move(saving);
  co_return Done();
}

// Returns success once the failure is written into the job, so the driver's caller sees an error
// only if the recording itself failed.
asio::awaitable<Done> record_upload_failure(std::shared_ptr<UploadContext> ctx, const std::string& id,
                                            std::string text) {
  StageReport r;
  r.job_id = id;
  r.stage = TrainingStageName::Upload;
  r.status = TrainingStageStatus::Failed;
  r.error = text;
  auto reporting = report(ctx, std::move(r));
  auto reported = co_await std::move(reporting);
  if (!reported) co_return reported;
  if (auto m = ctx->store->mark_upload_failed(id, text); !m) co_return std::unexpected(std::move(m.error()));
  auto saving = save_training_jobs(ctx);
  co_await std::move(saving);
  co_return Done();
}

asio::awaitable<Done> record_wait_failure(std::shared_ptr<UploadContext> ctx, const std::string& id,
                                          const TrainingError& error) {
  const std::string text = fmt_training_error(error);
  StageReport r = pulldown_report(id);
  // A refusal ends the job: stage and job both become failed. Any other error leaves the stage's
  // status alone, clears the job's error and keeps it Uploading, so resumable_upload_jobs will
  // list it again.
  if (error.kind == TrainingError::Kind::Refusal) {
    r.status = TrainingStageStatus::Failed;
    r.error = text;
  } else {
    r.detail = "Retrying: " + text;
    r.error = text;
  }
  auto reporting = report(ctx, std::move(r));
  auto reported = co_await std::move(reporting);
  if (!reported) co_return reported;
  auto changed = error.kind == TrainingError::Kind::Refusal ? ctx->store->mark_upload_rejected(id, text)
                                                            : ctx->store->clear_job_error(id);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  auto saving = save_training_jobs(ctx);
  co_await std::move(saving);
  co_return Done();
}

// Takes the job id out of the in-flight set however the run ends (the task
// may also be dropped with the runtime).
struct InFlightClaim {
  std::shared_ptr<UploadContext> ctx;
  std::string id;
  bool held = false;
  InFlightClaim(std::shared_ptr<UploadContext> c, std::string i) : ctx(std::move(c)), id(std::move(i)) {
    std::lock_guard lock(ctx->in_flight_mutex);
    // insert reports false when the id is already in the set, which means another run has the job.
    held = ctx->in_flight.insert(id).second;
  }
  ~InFlightClaim() {
    // Without this check, a run that failed to get the claim would erase the entry belonging to
    // the run that has it.
    if (!held) return;
    std::lock_guard lock(ctx->in_flight_mutex);
    ctx->in_flight.erase(id);
  }
  // A copy would erase the id a second time, possibly after a new run had claimed it.
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
};

}  // namespace

// An unknown job, or one in a status that cannot be uploaded, is quietly treated as done. Callers
// are expected to hold the InFlightClaim, as this function does not take it.
asio::awaitable<Done> upload_flow_driver_poll(std::shared_ptr<UploadContext> ctx, std::string job_id) {
  std::optional<TrainingJobRecord> found = ctx->store->find(job_id);
  if (!found || !uploadable(found->view.status)) co_return Done();
  if (!has_consent(*found)) co_return std::unexpected(TrainingError::no_consent());
  // The phases below take this job by reference, so it has to stay in this frame until they have
  // finished. Its status is not refreshed; current state is in the store.
  const TrainingJobRecord job = std::move(*found);
  bool upload_done = false;
  for (const auto& s : job.view.stages) {
    if (s.name != TrainingStageName::Upload) continue;
    upload_done = s.status == TrainingStageStatus::Done;
    break;
  }
  {
    auto uploading = run_public_upload_poll(ctx, job, upload_done);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) {
      auto recording = record_upload_failure(ctx, job_id, fmt_training_error(uploaded.error()));
      // The run stops here, so publication is not waited for after a failed upload.
      co_return co_await std::move(recording);
    }
  }
  auto publishing = publish_and_pull_down(ctx, job);
  auto published = co_await std::move(publishing);
  if (published) co_return Done();
  auto recording = record_wait_failure(ctx, job_id, published.error());
  co_return co_await std::move(recording);
}

asio::awaitable<void> run_upload_task(std::shared_ptr<UploadContext> ctx, std::string job_id,
                                      std::string label) {
  std::optional<TrainingError> failure;
  {
    // The scope gives the job back before any warning is logged.
    InFlightClaim claim(ctx, job_id);
    // Another run already has the job, so this task ends without a warning.
    if (!claim.held) co_return;
    auto driving = upload_flow_driver_poll(ctx, job_id);
    auto driven = co_await std::move(driving);
    if (!driven) failure = std::move(driven.error());
  }
  if (failure && ctx->log_warning) ctx->log_warning(label, fmt_training_error(*failure));
}

// The label is copied into a string because the task can outlive the caller's view. Nobody
// receives the detached task's result, which is why run_upload_task logs its own failure.
void spawn_labelled_training_task(const asio::any_io_executor& executor, std::shared_ptr<UploadContext> ctx,
                                  std::string job_id, std::string_view label) {
  asio::co_spawn(executor, run_upload_task(std::move(ctx), std::move(job_id), std::string(label)),
                 asio::detached);
}

// Success carries a null JSON value and does not mean the training was published: the driver
// stores upload and publication failures in the job. Errors returned here are mainly those that
// prevent a run, such as an unknown job, a wrong status or missing consent.
asio::awaitable<std::expected<json::Value, std::string>> retry_public_upload(std::shared_ptr<UploadContext> ctx,
                                                                            std::string job_id) {
  using Answer = std::expected<json::Value, std::string>;
  std::expected<void, std::string> loaded;
  {
    auto store = ctx->store;
    auto loading = ctx->run_blocking([&loaded, store] { loaded = store->ensure_loaded(); });
    co_await std::move(loading);
  }
  if (!loaded) co_return std::unexpected(loaded.error());
  std::optional<TrainingJobRecord> job = ctx->store->find(job_id);
  if (!job) co_return std::unexpected("unknown training job " + job_id);
  if (!uploadable(job->view.status)) co_return std::unexpected(std::string(kOnlyAwaitingUploadText));
  if (!has_consent(*job)) co_return std::unexpected(fmt_training_error(TrainingError::no_consent()));
  // Edits the stage directly because update_job_stage cannot clear an error. A stage that is
  // already Done is left so, and the retry then goes straight to waiting for publication.
  auto requeued = ctx->store->update(job_id, [](TrainingJobRecord& r) {
    for (auto& s : r.view.stages) {
      if (s.name != TrainingStageName::Upload) continue;
      if (s.status == TrainingStageStatus::Failed) {
        s.status = TrainingStageStatus::Queued;
        s.error.reset();
      }
      break;
    }
  });
  if (!requeued) co_return std::unexpected(fmt_training_error(requeued.error()));
  {
    auto saving = save_training_jobs(ctx);
    co_await std::move(saving);
  }
  InFlightClaim claim(ctx, job_id);
  // The job is already being driven, so the request counts as met and no second run starts.
  if (!claim.held) co_return Answer(json::Value());
  auto driving = upload_flow_driver_poll(ctx, job_id);
  auto driven = co_await std::move(driving);
  if (!driven) co_return std::unexpected(fmt_training_error(driven.error()));
  co_return Answer(json::Value());
}

// Lists the jobs to continue without being asked. Uploading jobs qualify even with an error;
// AwaitingUpload jobs only without one, so a job left with "Upload failed: ..." waits for an
// explicit retry.
std::vector<std::string> resumable_upload_jobs(const std::vector<contract::TrainingJobView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) {
    if (v.status == TrainingJobStatus::Uploading ||
        (v.status == TrainingJobStatus::AwaitingUpload && (!v.error || v.error->empty())))
      out.push_back(v.id);
  }
  return out;
}

}  // namespace vorel::training
