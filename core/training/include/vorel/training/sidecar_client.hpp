#pragma once

// The client of the training sidecar: its properties, and one stage run
// (start the sidecar job, poll it until it ends, forward its progress, and
// ask for its cancellation while the cancel flag is up). Every request is
// bounded by the per-request deadline; a trainer that keeps answering
// "running" after a cancel is given up on (the run ends cancelled) once the
// cancel grace has passed since the first cancel request.
//
// Stateless apart from its settings: calls are independent and may run at
// once on any task. Shared by reference counting; the progress sink is
// called on the calling task between two polls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorel/json/value.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/training/error.hpp"

namespace vorel::training {

inline constexpr std::chrono::milliseconds kDefaultPollInterval{1000};
inline constexpr std::chrono::milliseconds kCancelGrace{30000};

struct TrainingSidecarSettings {
  std::chrono::milliseconds request_timeout = sidecar::kDefaultRequestTimeout;
  std::chrono::milliseconds cancel_grace = kCancelGrace;
};

struct StageRunOptions {
  std::optional<std::uint64_t> poll_interval_ms;  // 1000 when absent
  std::function<void(double percent, std::string detail)> progress;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The common answer check: the JSON of a 2xx answer, else the refusal text.
std::expected<json::Value, std::string> read_training_sidecar_answer(
    const sidecar::SidecarResponse& response);

class TrainingSidecarClient {
 public:
  using Sender = std::function<
      boost::asio::awaitable<std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>>(
          sidecar::SidecarRequest)>;
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Empty sleeper/clock: the runtime timer and the steady clock.
  TrainingSidecarClient(Sender send, TrainingSidecarSettings settings = {}, Sleeper sleep = {},
                        Clock clock = {});
  // Over the transport, addressed to the sidecar `client.id`.
  static std::shared_ptr<TrainingSidecarClient> over(sidecar::SidecarClient client,
                                                     TrainingSidecarSettings settings = {});

  boost::asio::awaitable<std::expected<json::Value, TrainingError>> fetch_props();
  // The stage's result, the cancelled variant, or the failure text.
  boost::asio::awaitable<std::expected<json::Value, TrainingError>> run_stage(std::string stage,
                                                                              std::string job_id,
                                                                              json::Value params,
                                                                              StageRunOptions options);
  // Sends the cancel request; its outcome is dropped.
  boost::asio::awaitable<void> cancel_job(std::string job_id);

 private:
  boost::asio::awaitable<std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>> send(
      sidecar::SidecarRequest request);
  Sender send_;
  TrainingSidecarSettings settings_;
  Sleeper sleep_;
  Clock clock_;
};

}  // namespace vorel::training
