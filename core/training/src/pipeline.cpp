/*
 * Runs one training job: takes the training hold, starts the sidecar, walks the job's stages, then
 * records the outcome and gives back what it took. run_training_job is the entry point; run_stages
 * takes the stages in order and hands each to sidecar_stage or to the private registrar. The store
 * holds the shared state, so steps change it through update() and take fresh copies after a wait.
 * Upload and pull-down do not run here: a job left awaiting upload goes to start_public_upload at
 * the very end.
 */
#include "vorel/training/pipeline.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::training {
namespace {

namespace asio = boost::asio;
using contract::AdapterVisibility;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;

using Ctx = TrainingPipelineContext;

// The result of persist() is dropped, so a failed save does not fail the training.
asio::awaitable<void> save(const Ctx& ctx) {
  auto store = ctx.store;
  auto step = ctx.run_blocking([store] { (void)store->persist(); });
  co_await std::move(step);
}

// Lets the run go on without waiting for the disk. The detached save uses the context by
// reference, so the completion handler holds `keep` until it ends.
void publish_and_save_later(const Ctx& ctx, asio::any_io_executor ex,
                            std::shared_ptr<const Ctx> keep) {
  ctx.store->publish();
  // Saves are serialised by the document store, so this one never
  // interleaves with the awaited saves of the run.
  asio::co_spawn(ex, save(*keep), [keep](std::exception_ptr) {});
}

// Returns a snapshot; later store updates do not show in it.
std::expected<TrainingJobRecord, TrainingError> job_copy(const Ctx& ctx, const std::string& id) {
  auto job = ctx.store->find(id);
  if (!job) return std::unexpected(TrainingError::message("unknown training job " + id));
  return std::move(*job);
}

// One sidecar stage: params, the run, and the output applied to a fresh copy.
asio::awaitable<std::expected<void, TrainingError>> sidecar_stage(
    const Ctx& ctx, const std::string& id, const TrainingJobRecord& job, TrainingStageName stage,
    std::shared_ptr<std::atomic<bool>> cancel) {
  const std::uint32_t threads = ctx.training_thread_count ? ctx.training_thread_count() : 1;
  json::Value params = build_stage_params(job, stage, threads);
  auto client = ctx.training_sidecar_client();
  const std::string name(json::enum_text(stage));
  StageRunOptions options;
  options.poll_interval_ms = ctx.poll_interval_ms;
  options.cancel = cancel;
  // Capturing `ctx` by reference works because run_training_job holds the context while it waits
  // for the stage. Progress changes the store and sends an event but saves nothing.
  options.progress = [&ctx, id, stage](double percent, std::string detail) {
    (void)ctx.store->update(id, [&](TrainingJobRecord& r) {
      for (auto& s : r.view.stages)
        if (s.name == stage) {
          s.percent = percent;
          s.detail = detail;
        }
    });
    if (ctx.publish_training_progress)
      ctx.publish_training_progress(TrainingProgressEvent{id, stage, percent, detail});
  };
  auto run = client->run_stage(name, id + ":" + name, std::move(params), std::move(options));
  auto output = co_await std::move(run);
  if (!output) co_return std::unexpected(output.error());

  // The store may have changed during the run, so the output is applied to a new copy, not to the
  // `job` passed in.
  auto fresh = job_copy(ctx, id);
  if (!fresh) co_return std::unexpected(fresh.error());
  TrainingJobRecord& copy = *fresh;
  if (stage == TrainingStageName::TrainTexture || stage == TrainingStageName::TrainGroove) {
    record_resolved_profile(copy, stage, *output);
  } else if (stage == TrainingStageName::Scan) {
    apply_scan_output(copy, *output);
  } else if (stage == TrainingStageName::Export) {
    std::expected<void, std::string> applied;
    // Export gets the blocking file hasher, so it goes through the blocking runner. The captured
    // references stay valid because the coroutine waits for the work.
    auto work = ctx.run_blocking([&] { applied = apply_export_output(copy, *output, ctx.sha256_file); });
    co_await std::move(work);
    if (!applied) co_return std::unexpected(TrainingError::message(applied.error()));
  }
  // Copies back only the three fields a stage output may change; overwriting the whole record
  // would undo other updates made meanwhile.
  auto written = ctx.store->update(id, [&](TrainingJobRecord& r) {
    r.view.profiles = copy.view.profiles;
    r.view.folder = copy.view.folder;
    r.view.artifacts = copy.view.artifacts;
  });
  if (!written) co_return std::unexpected(written.error());
  co_return std::expected<void, TrainingError>();
}

// The stages; an error ends the run in Finishing.
asio::awaitable<std::expected<void, TrainingError>> run_stages(std::shared_ptr<const Ctx> keep,
                                                               const std::string& id,
                                                               std::shared_ptr<std::atomic<bool>> cancel) {
  const Ctx& ctx = *keep;
  auto ex = co_await asio::this_coro::executor;
  auto first = job_copy(ctx, id);
  if (!first) co_return std::unexpected(first.error());
  const std::size_t count = first->view.stages.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto now_job = job_copy(ctx, id);
    if (!now_job) co_return std::unexpected(now_job.error());
    if (i >= now_job->view.stages.size()) break;
    const auto state = now_job->view.stages[i];
    // Lets a job that is run again continue at its first unfinished stage.
    if (state.status == TrainingStageStatus::Done || state.status == TrainingStageStatus::Skipped)
      continue;
    if (state.name == TrainingStageName::Upload || state.name == TrainingStageName::Pulldown) break;
    // Tested between stages; during a sidecar stage the same flag is passed along in the run
    // options.
    if (cancel && cancel->load()) co_return std::unexpected(TrainingError::cancelled());
    auto active = ctx.store->update(id, [&](TrainingJobRecord& r) {
      auto& s = r.view.stages[i];
      s.status = TrainingStageStatus::Active;
      s.started_at = ctx.store->now();
      s.percent = 0;
    });
    if (!active) co_return std::unexpected(active.error());
    // Copied after the update so that the stage sees itself as active.
    auto job = job_copy(ctx, id);
    if (!job) co_return std::unexpected(job.error());
    publish_and_save_later(ctx, ex, keep);

    if (state.name == TrainingStageName::Register) {
      if (!ctx.register_private_training)
        co_return std::unexpected(TrainingError::message(std::string(kNoRegistrarText)));
      auto reg = ctx.register_private_training(*job);
      auto registered = co_await std::move(reg);
      if (!registered) co_return std::unexpected(TrainingError::message(registered.error()));
    } else {
      auto stage = sidecar_stage(ctx, id, *job, state.name, cancel);
      auto done = co_await std::move(stage);
      if (!done) co_return std::unexpected(done.error());
    }
    auto marked = ctx.store->update(id, [&](TrainingJobRecord& r) {
      auto& s = r.view.stages[i];
      s.status = TrainingStageStatus::Done;
      s.percent = 100;
      s.finished_at = ctx.store->now();
    });
    if (!marked) co_return std::unexpected(marked.error());
    ctx.store->publish();
    // Unlike the save at the start of the stage, this one is awaited, so the attempt is over
    // before the next stage begins.
    auto saving = save(ctx);
    co_await std::move(saving);
  }
  // Reached when the stages run out or the upload stages begin. Clearing the error removes what an
  // earlier failed or interrupted run left.
  auto finished = ctx.store->update(id, [](TrainingJobRecord& r) {
    r.view.status = r.view.visibility == AdapterVisibility::Private ? TrainingJobStatus::Saved
                                                                     : TrainingJobStatus::AwaitingUpload;
    r.view.error.reset();
  });
  if (!finished) co_return std::unexpected(finished.error());
  co_return std::expected<void, TrainingError>();
}

// Only active stages are marked failed, so finished ones keep their result. On cancellation the
// job's own error is left untouched and the stage says "cancelled".
void fail_training_job(const Ctx& ctx, const std::string& id, bool cancelled, const std::string& message) {
  (void)ctx.store->update(id, [&](TrainingJobRecord& r) {
    r.view.status = cancelled ? TrainingJobStatus::Cancelled : TrainingJobStatus::Failed;
    if (!cancelled) r.view.error = message;
    for (auto& s : r.view.stages)
      if (s.status == TrainingStageStatus::Active) {
        s.status = TrainingStageStatus::Failed;
        s.error = cancelled ? std::string("cancelled") : message;
      }
  });
}

}  // namespace

json::Value training_progress_to_json(const TrainingProgressEvent& event) {
  json::Object o;
  o.push_back("jobId", json::Value(event.job_id));
  o.push_back("stage", json::to_value(event.stage));
  o.push_back("percent", json::js_number_to_json(event.percent));
  o.push_back("detail", json::Value(event.detail));
  return json::Value(std::move(o));
}

// Joins the time and six random characters, all in base 36: a time of 36 gives "10", and a random
// byte of 37 gives "1". A negative time counts as 0.
std::string new_training_job_id(std::int64_t now) {
  std::string bytes = storage::random_bytes(6);
  std::string tail;
  for (unsigned char c : bytes) tail += json::to_base36(c % 36);
  return "tj-" + json::to_base36(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))) + "-" + tail;
}

asio::awaitable<void> run_training_job(std::string job_id, std::shared_ptr<const TrainingPipelineContext> context,
                                       std::shared_ptr<std::atomic<bool>> cancel) {
  const Ctx& ctx = *context;
  // Starts as success; each later step runs only while it still is, and the first failure is kept.
  std::expected<void, TrainingError> outcome;
  TrainingPipelineContext::Step release;
  {
    auto acquire = ctx.acquire_training_hold();
    auto hold = co_await std::move(acquire);
    if (!hold) outcome = std::unexpected(TrainingError::message(hold.error()));
    else release = std::move(*hold);
  }
  if (outcome) {
    auto start = ctx.start_training_sidecar();
    auto started = co_await std::move(start);
    if (!started) outcome = std::unexpected(TrainingError::message(started.error()));
  }
  if (outcome) {
    auto stages = run_stages(context, job_id, cancel);
    outcome = co_await std::move(stages);
  }

  // Finishing, whatever happened above.
  if (!outcome) {
    // The flag is checked too, because a stage stopped by cancellation may report some other kind
    // of error.
    const bool cancelled =
        outcome.error().kind == TrainingError::Kind::Cancelled || (cancel && cancel->load());
    fail_training_job(ctx, job_id, cancelled, fmt_training_error(outcome.error()));
  }
  ctx.store->release_active(job_id);
  (void)ctx.store->update(job_id, [](TrainingJobRecord&) {});
  // Taken after the outcome is recorded; the decision about the upload below rests on this copy.
  auto final_job = ctx.store->find(job_id);
  {
    // The sidecar is stopped before the hold is released, so the next holder does not start while
    // this one is still shutting down.
    auto stop = ctx.stop_training_sidecar();
    co_await std::move(stop);
  }
  // Empty when the hold was never obtained.
  if (release) {
    auto end = release();
    co_await std::move(end);
  }
  ctx.store->publish();
  auto saving = save(ctx);
  co_await std::move(saving);
  // Comes last, so the upload starts only after the hold is returned and the final save has been
  // tried.
  if (final_job && final_job->view.status == TrainingJobStatus::AwaitingUpload && ctx.start_public_upload)
    ctx.start_public_upload(job_id);
}

}  // namespace vorel::training
