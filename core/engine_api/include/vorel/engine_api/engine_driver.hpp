#pragma once

// The operations every engine driver implements, in slot order: the
// built-in driver and one engine-v2 driver per installed engine-v2 plugin.
// The engine registry routes the queue's and the verbs' calls to them.
//
// Threading: drivers are shared objects called from many runtime threads at
// once; they guard their own state and hold no lock across waiting. The
// plain (non-awaitable) operations never wait on the network. Lifetime:
// shared handles, kept by the registry for its whole life.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorel/contract/engine_info.hpp"
#include "vorel/contract/generate_request.hpp"
#include "vorel/contract/job_state.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/json/value.hpp"

namespace vorel::engine_api {

using contract::GenerateRequest;

class EngineDriver {
 public:
  virtual ~EngineDriver() = default;

  // 0: the full check of a request before a take is accepted.
  virtual std::optional<std::string> check_request(const json::Value& request) const = 0;
  // 1, 2, 3: blind comparisons.
  virtual bool accepts_blueprint(std::string_view blueprint) const = 0;
  virtual bool is_control_recipe(const GenerateRequest& request) const = 0;
  virtual std::optional<std::string> plan_comparison(const GenerateRequest& control,
                                                     const GenerateRequest& candidate) const = 0;
  // 4
  virtual std::string provider_id() const = 0;
  // 5: the engine's information for the page, or an error text.
  virtual boost::asio::awaitable<std::expected<contract::EngineInfo, std::string>> engine_info() = 0;
  // 6
  virtual std::optional<std::string> selected_engine_id() = 0;
  // 7: the structural check of a request's JSON form.
  virtual std::optional<std::string> check_request_shape(const json::Value& request) = 0;
  // 8: the request as the engine will run it, or a refusal.
  virtual boost::asio::awaitable<std::expected<GenerateRequest, std::string>> prepare_request(
      GenerateRequest request) = 0;
  // 9: the two requests of a blind comparison, or a refusal.
  virtual boost::asio::awaitable<std::expected<std::pair<GenerateRequest, GenerateRequest>, std::string>>
  prepare_comparison(GenerateRequest request, ComparisonVariant comparison) = 0;
  // 10, 11: the JSON forms of 8 and 9, the same for every driver.
  boost::asio::awaitable<std::expected<json::Value, std::string>> prepare_request_json(
      json::Value request);
  boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
  prepare_comparison_json(json::Value request, ComparisonVariant comparison);
  // 12: starts the job and answers its id at once, or a refusal.
  virtual std::expected<std::string, std::string> start_take(
      GenerateRequest request, std::optional<std::string> blueprint) = 0;
  // 13: the job's latest state, or "unknown job <id>".
  virtual std::expected<contract::JobState, std::string> job_state(std::string_view job_id) = 0;
  // 14: the job's final state once it ended; none for an unknown job.
  virtual boost::asio::awaitable<std::optional<contract::JobState>> wait_job(std::string job_id) = 0;
  // 15: asks the job to stop.
  virtual boost::asio::awaitable<std::expected<void, std::string>> cancel_job(std::string job_id) = 0;
  // 16: ends the active job with this code and message; its id, or none.
  virtual boost::asio::awaitable<std::optional<std::string>> stop_active_job(std::string code,
                                                                            std::string message) = 0;
  // 17: the blind-comparison blueprint kept for the job.
  virtual std::optional<std::string> job_note(std::string_view job_id) = 0;
};

// "generation request is invalid: <reader text>"
std::expected<GenerateRequest, std::string> generate_request_from_value(const json::Value& v);

}  // namespace vorel::engine_api
