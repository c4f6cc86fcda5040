#pragma once

// The queue's one way to the engines: starts, follows, waits for and
// cancels the engine jobs of takes, and checks and prepares requests. It
// remembers which engine plugin runs each started job so that a job that
// ended "done" can be reported to the success hook (the sidecar host
// records a working compute setup from it).
//
// Threading: shared by the take task, the snapshot builder and the verbs;
// only the job table has state, under its own mutex, never held across a
// wait. Lifetime: shared handle, built with the queue.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vorel/contract/job_state.hpp"
#include "vorel/contract/queue_records.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/json/value.hpp"

namespace vorel::queue {

using engine_api::ComparisonVariant;
using engine_api::EngineFailure;

class QueueEngineAdapter {
 public:
  explicit QueueEngineAdapter(std::shared_ptr<engine_api::EngineProvider> provider);

  // Called with the plugin id of a job that ended "done".
  void set_success_hook(std::function<void(const std::string&)> hook);

  // Take side.
  boost::asio::awaitable<std::expected<std::string, EngineFailure>> start_take(
      json::Value request, std::optional<std::string> blueprint,
      std::optional<contract::QueueTarget> target);
  // Nothing when the engine side knows no state for the job.
  std::optional<contract::JobState> live_job_state(const std::string& job_id);
  boost::asio::awaitable<std::expected<contract::JobState, EngineFailure>> wait_job(
      std::string job_id);
  boost::asio::awaitable<std::expected<void, EngineFailure>> cancel_job(std::string job_id);
  std::optional<std::string> job_blueprint(const std::string& job_id);

  // Request side.
  std::optional<std::string> validate_request(const json::Value& request);
  boost::asio::awaitable<std::expected<json::Value, std::string>> prepare_request(
      json::Value request);
  boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
  prepare_pair(json::Value request, ComparisonVariant variant);
  std::expected<std::optional<contract::QueueTarget>, std::string> selected_target();
  boost::asio::awaitable<std::expected<void, EngineFailure>> fail_running_job(std::string code,
                                                                              std::string message);

  const std::shared_ptr<engine_api::EngineProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<engine_api::EngineProvider> provider_;
  std::mutex mutex_;
  std::map<std::string, std::string> jobs_;  // engine job id -> plugin id
  std::function<void(const std::string&)> success_hook_;
};

}  // namespace vorel::queue
