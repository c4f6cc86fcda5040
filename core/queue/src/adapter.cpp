/*
 * Stands between the queue and the engine provider: requests, targets and job calls pass straight
 * through, and one thing is added, a hook that is told which plugin finished a take. start_take
 * notes the plugin under the new job id; wait_job removes that note when the job ends and calls
 * the hook if the status is Done. The notes and the hook share one mutex, which is not held across
 * a co_await or the hook call.
 */
#include "vorel/queue/adapter.hpp"

namespace vorel::queue {

QueueEngineAdapter::QueueEngineAdapter(std::shared_ptr<engine_api::EngineProvider> provider)
    : provider_(std::move(provider)) {}

void QueueEngineAdapter::set_success_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(mutex_);
  success_hook_ = std::move(hook);
}

boost::asio::awaitable<std::expected<std::string, EngineFailure>> QueueEngineAdapter::start_take(
    json::Value request, std::optional<std::string> blueprint,
    std::optional<contract::QueueTarget> target) {
  std::optional<std::string> plugin;
  if (target) plugin = target->plugin_id;
  auto started =
      co_await provider_->start_queued_take_json(std::move(request), std::move(blueprint), target);
  if (!started) co_return started;
  // Without a target, the engine selected after the start is credited. When none is selected no
  // note is made, and the hook stays silent for this job.
  if (!plugin) plugin = provider_->selected_engine_id();
  if (plugin) {
    std::lock_guard lk(mutex_);
    jobs_.insert_or_assign(*started, *plugin);
  }
  co_return started;
}

std::optional<contract::JobState> QueueEngineAdapter::live_job_state(const std::string& job_id) {
  auto s = provider_->job_state(job_id);
  if (!s) return std::nullopt;
  return std::move(*s);
}

boost::asio::awaitable<std::expected<contract::JobState, EngineFailure>>
QueueEngineAdapter::wait_job(std::string job_id) {
  auto state = co_await provider_->wait_job(job_id);
  // A failed wait leaves the note in place, so a later wait for the same job can still report its
  // success.
  if (!state) co_return state;
  std::optional<std::string> plugin;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mutex_);
    if (auto it = jobs_.find(job_id); it != jobs_.end()) {
      plugin = std::move(it->second);
      jobs_.erase(it);
    }
    hook = success_hook_;
  }
  // The hook runs from a copy with the lock released, so it may call set_success_hook itself.
  if (plugin && state->status == contract::JobStatus::Done && hook) hook(*plugin);
  co_return state;
}

boost::asio::awaitable<std::expected<void, EngineFailure>> QueueEngineAdapter::cancel_job(
    std::string job_id) {
  co_return co_await provider_->cancel_job(std::move(job_id));
}

std::optional<std::string> QueueEngineAdapter::job_blueprint(const std::string& job_id) {
  return provider_->job_blueprint(job_id);
}

std::optional<std::string> QueueEngineAdapter::validate_request(const json::Value& request) {
  return provider_->check_request_shape(request);
}

boost::asio::awaitable<std::expected<json::Value, std::string>> QueueEngineAdapter::prepare_request(
    json::Value request) {
  co_return co_await provider_->prepare_request_json(std::move(request));
}

boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
QueueEngineAdapter::prepare_pair(json::Value request, ComparisonVariant variant) {
  co_return co_await provider_->prepare_comparison_pair(std::move(request), std::move(variant));
}

std::expected<std::optional<contract::QueueTarget>, std::string>
QueueEngineAdapter::selected_target() {
  return provider_->queue_target();
}

boost::asio::awaitable<std::expected<void, EngineFailure>> QueueEngineAdapter::fail_running_job(
    std::string code, std::string message) {
  co_return co_await provider_->fail_running_job(std::move(code), std::move(message));
}

}  // namespace vorel::queue
