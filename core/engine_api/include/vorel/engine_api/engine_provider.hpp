#pragma once

// What the generation queue asks of the engine side: checking and preparing
// requests, naming the engine new takes are bound to, and starting, following
// and ending engine jobs. The engine registry implements it; until engines
// are installed a provider that refuses every take stands in.
//
// Threading: one shared provider is called from any runtime thread at once;
// implementations guard their own state. The plain (non-awaitable)
// operations answer at once and never wait for an engine. Lifetime: held by
// shared handle by the queue store, the queue's engine adapter and the host.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorel/contract/generate_request.hpp"
#include "vorel/contract/job_state.hpp"
#include "vorel/contract/queue_records.hpp"
#include "vorel/json/value.hpp"

namespace vorel::engine_api {

// A failure on the engine side: an English message and, when the engine
// gave one, a snake_case code.
struct EngineFailure {
  std::string message;
  std::optional<std::string> code;
};

// How the second take of a blind pair differs from the first.
struct ComparisonVariant {
  std::string profile_id;
  std::optional<double> steps;
  std::optional<double> guidance;
};

class EngineProvider {
 public:
  virtual ~EngineProvider() = default;

  // Rules the queue store applies to a loaded document (answer at once,
  // change nothing). Nothing when an installed engine accepts the request.
  virtual std::optional<std::string> check_request(const json::Value& request) const = 0;
  // True when a stored comparison blueprint is acceptable.
  virtual bool accepts_blueprint(std::string_view blueprint) const = 0;
  // True for the one take of a valid stored pair that renders the control recipe.
  virtual bool is_control_recipe(const contract::GenerateRequest& request) const = 0;
  // Nothing when the pair (control take first) is consistent, else a refusal.
  virtual std::optional<std::string> plan_comparison(
      const contract::GenerateRequest& control, const contract::GenerateRequest& other) const = 0;

  // A request as the page sent it: nothing when the engine serving it accepts it.
  virtual std::optional<std::string> check_request_shape(const json::Value& request) = 0;
  // The request resolved for the selected engine, or a refusal.
  virtual boost::asio::awaitable<std::expected<json::Value, std::string>> prepare_request_json(
      json::Value request) = 0;
  // The two prepared requests of a blind pair, in a fixed order, or a refusal.
  virtual boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
  prepare_comparison_pair(json::Value request, ComparisonVariant variant) = 0;
  // The engine new takes are bound to; nothing when no engine is selected.
  virtual std::expected<std::optional<contract::QueueTarget>, std::string> queue_target() = 0;
  virtual std::optional<std::string> selected_engine_id() = 0;

  // Starts a queued take; gives the engine job id.
  virtual boost::asio::awaitable<std::expected<std::string, EngineFailure>> start_queued_take_json(
      json::Value request, std::optional<std::string> blueprint,
      std::optional<contract::QueueTarget> target) = 0;
  // The live state of a started job, or "unknown job <id>".
  virtual std::expected<contract::JobState, std::string> job_state(std::string_view job_id) = 0;
  // Ends with the job's final state; a job cancelled on request ends with
  // status "error" and code "job_cancelled".
  virtual boost::asio::awaitable<std::expected<contract::JobState, EngineFailure>> wait_job(
      std::string job_id) = 0;
  // Asks the job to end; its end is seen by wait_job.
  virtual boost::asio::awaitable<std::expected<void, EngineFailure>> cancel_job(
      std::string job_id) = 0;
  // The blueprint the second take of a pair reuses, once the job ran.
  virtual std::optional<std::string> job_blueprint(std::string_view job_id) = 0;
  // Ends the running job of whichever engine has one, as failed with the code and message.
  virtual boost::asio::awaitable<std::expected<void, EngineFailure>> fail_running_job(
      std::string code, std::string message) = 0;
};

}  // namespace vorel::engine_api
