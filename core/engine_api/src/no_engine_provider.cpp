/*
 * Answers the whole provider interface without an engine, through one class reached only by the
 * factory at the end. Checks on requests and stored documents report no problem, preparing or
 * starting a take is refused, and calls that name a job answer that it is unknown. No call
 * suspends, so the coroutines finish as soon as they are awaited.
 */
#include "vorel/engine_api/no_engine_provider.hpp"

#include "vorel/engine_api/engine_provider.hpp"

namespace vorel::engine_api {

namespace {

// Preparing uses this text and starting uses the next; they differ in wording ("the engine pack",
// "an engine pack"), so they are not interchangeable.
constexpr const char* kNoEnginePack = "no engine installed — install the engine pack first";
constexpr const char* kNoEngine = "no engine installed — install an engine pack first";

std::string unknown_job(std::string_view id) {
  return "unknown job " + std::string(id);
}

class NoEngineProvider final : public EngineProvider {
 public:
  std::optional<std::string> check_request(const json::Value&) const override {
    // Nothing means accepted, so a stored request is not rejected for lack of an engine.
    return std::nullopt;
  }
  bool accepts_blueprint(std::string_view) const override { return true; }
  bool is_control_recipe(const contract::GenerateRequest&) const override { return false; }
  std::optional<std::string> plan_comparison(const contract::GenerateRequest&,
                                             const contract::GenerateRequest&) const override {
    return std::nullopt;
  }
  std::optional<std::string> check_request_shape(const json::Value&) override {
    return std::nullopt;
  }
  boost::asio::awaitable<std::expected<json::Value, std::string>> prepare_request_json(
      json::Value) override {
    co_return std::unexpected(std::string(kNoEnginePack));
  }
  boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
  prepare_comparison_pair(json::Value, ComparisonVariant) override {
    co_return std::unexpected(std::string(kNoEnginePack));
  }
  std::expected<std::optional<contract::QueueTarget>, std::string> queue_target() override {
    // A success holding an empty optional: having no engine selected is a valid answer here, not
    // an error.
    return std::optional<contract::QueueTarget>();
  }
  std::optional<std::string> selected_engine_id() override { return std::nullopt; }
  boost::asio::awaitable<std::expected<std::string, EngineFailure>> start_queued_take_json(
      json::Value, std::optional<std::string>, std::optional<contract::QueueTarget>) override {
    co_return std::unexpected(EngineFailure{kNoEngine, std::nullopt});
  }
  std::expected<contract::JobState, std::string> job_state(std::string_view id) override {
    return std::unexpected(unknown_job(id));
  }
  boost::asio::awaitable<std::expected<contract::JobState, EngineFailure>> wait_job(
      std::string id) override {
    // Starting never hands out an id, so there is no job to wait for and the failure comes at
    // once.
    co_return std::unexpected(EngineFailure{unknown_job(id), std::nullopt});
  }
  boost::asio::awaitable<std::expected<void, EngineFailure>> cancel_job(std::string id) override {
    co_return std::unexpected(EngineFailure{unknown_job(id), std::nullopt});
  }
  std::optional<std::string> job_blueprint(std::string_view) override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, EngineFailure>> fail_running_job(
      std::string, std::string) override {
    // Succeeds, unlike cancel_job: it names no job, and with none running there is nothing to end.
    co_return std::expected<void, EngineFailure>();
  }
};

}  // namespace

std::shared_ptr<EngineProvider> make_no_engine_provider() {
  return std::make_shared<NoEngineProvider>();
}

}  // namespace vorel::engine_api
