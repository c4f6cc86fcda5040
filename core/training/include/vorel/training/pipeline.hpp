#pragma once

// The run of one training job: take the GPU hold, start the training
// sidecar, run every stage that is not done or skipped in order (sidecar
// stages through the client, register through the registrar), record each
// stage's progress and results in the job, and end the job saved, awaiting
// upload, failed or cancelled. Whatever happens, the run empties the active
// slot, stops the sidecar, ends the hold, publishes and saves.
//
// One coroutine per run, on the runtime; file work (saves, hashing) goes
// through the context's blocking runner. The context is shared by every run
// and must outlive them (held by shared handle).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorel/json/value.hpp"
#include "vorel/training/sidecar_client.hpp"
#include "vorel/training/stage_io.hpp"
#include "vorel/training/store.hpp"

namespace vorel::training {

inline constexpr std::string_view kNoRegistrarText = "private trainings cannot be registered here";

// The payload of `training:progress`: {jobId, stage, percent, detail}.
struct TrainingProgressEvent {
  std::string job_id;
  contract::TrainingStageName stage = contract::TrainingStageName::Scan;
  double percent = 0;
  std::string detail;
};
json::Value training_progress_to_json(const TrainingProgressEvent& event);

struct TrainingPipelineContext {
  using Step = std::function<boost::asio::awaitable<void>()>;
  std::shared_ptr<TrainingStore> store;
  std::optional<std::uint64_t> poll_interval_ms;
  // The GPU hold: a release step (may be empty), or the refusal text.
  std::function<boost::asio::awaitable<std::expected<Step, std::string>>()> acquire_training_hold;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> start_training_sidecar;
  Step stop_training_sidecar;
  std::function<std::shared_ptr<TrainingSidecarClient>()> training_sidecar_client;
  std::function<std::uint32_t()> training_thread_count;
  std::function<void(const TrainingProgressEvent&)> publish_training_progress;
  FileHasher sha256_file;  // blocking; run through `run_blocking`
  // Imports one adapter per artifact; empty when registration is not possible.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(TrainingJobRecord)>
      register_private_training;
  std::function<void(std::string job_id)> start_public_upload;
  // Runs blocking work off the runtime's threads and waits for it.
  std::function<boost::asio::awaitable<void>(std::function<void()>)> run_blocking;
};

// "tj-<clock in base 36>-<6 random base-36 characters>".
std::string new_training_job_id(std::int64_t now);

boost::asio::awaitable<void> run_training_job(std::string job_id,
                                              std::shared_ptr<const TrainingPipelineContext> context,
                                              std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace vorel::training
