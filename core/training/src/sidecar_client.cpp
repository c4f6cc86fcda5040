/*
 * Drives the training sidecar over HTTP. A stage is started with one POST and then polled until
 * its state is something other than running. Requests all pass through send(), which sets the
 * deadline, and answers that matter pass through one reader that yields either JSON or a reason.
 * Transport errors, refusals and failed stages come back as message errors, while a cancelled run
 * has its own kind of error. The sender, the sleep and the clock are injected, so the polling loop
 * does not depend on real time.
 */
#include "vorel/training/sidecar_client.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::training {
namespace {

namespace asio = boost::asio;
using sidecar::SidecarRequest;

// Zero or a negative time returns at once, so a poll interval of 0 makes run_stage poll without a
// pause.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, ms);
  boost::system::error_code ec;
  // The error goes into ec and is dropped, so an aborted wait just ends the sleep instead of
  // throwing into the polling loop.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The id is encoded so that a character such as "&" stays part of it: "a&b" becomes "a%26b".
// cancel_job appends another parameter with "&", which relies on the query having been opened
// here.
std::string job_path(const std::string& job_id) {
  return "/job?id=" + json::encode_uri_component(job_id);
}

}  // namespace

// The body is parsed before the status is looked at, because a refusal may carry its reason as
// JSON. A 500 with {"error":"busy"} gives "training sidecar refused: busy", and a 500 with plain
// text falls back to "HTTP 500". Unreadable JSON is an error of its own only when the status says
// success.
std::expected<json::Value, std::string> read_training_sidecar_answer(
    const sidecar::SidecarResponse& response) {
  auto parsed = json::parse(response.body);
  if (response.is_success()) {
    if (!parsed) return std::unexpected(std::string("the training sidecar answered without JSON"));
    return std::move(*parsed);
  }
  std::string reason = "HTTP " + std::to_string(response.status);
  if (parsed) {
    const json::Value* error = parsed->find("error");
    if (error != nullptr && error->is_string() && !error->as_string().empty()) reason = error->as_string();
  }
  return std::unexpected("training sidecar refused: " + reason);
}

TrainingSidecarClient::TrainingSidecarClient(Sender send, TrainingSidecarSettings settings,
                                             Sleeper sleep, Clock clock)
    : send_(std::move(send)), settings_(settings), sleep_(std::move(sleep)), clock_(std::move(clock)) {
  // An empty sleep or clock is replaced here, so run_stage can call both without testing them. The
  // sender has no such fallback and must be callable.
  if (!sleep_) sleep_ = timer_sleep;
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// The client is moved into the sender, so it lives as long as the object returned here.
std::shared_ptr<TrainingSidecarClient> TrainingSidecarClient::over(sidecar::SidecarClient client,
                                                                  TrainingSidecarSettings settings) {
  return std::make_shared<TrainingSidecarClient>(
      [client = std::move(client)](SidecarRequest r) { return client.request(std::move(r)); }, settings);
}

asio::awaitable<std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>>
TrainingSidecarClient::send(SidecarRequest request) {
  // A hung trainer fails the stage at the deadline instead of holding it.
  request.timeout = settings_.request_timeout;
  auto sent = send_(std::move(request));
  co_return co_await std::move(sent);
}

asio::awaitable<std::expected<json::Value, TrainingError>> TrainingSidecarClient::fetch_props() {
  SidecarRequest request;
  request.method = "GET";
  request.path = "/props";
  auto response = co_await send(std::move(request));
  if (!response) co_return std::unexpected(TrainingError::message(response.error().text()));
  auto value = read_training_sidecar_answer(*response);
  if (!value) co_return std::unexpected(TrainingError::message(value.error()));
  co_return std::move(*value);
}

// The outcome is dropped on purpose. run_stage sends the request again before later polls and
// stops by itself after the grace, so one lost cancel request does no harm.
asio::awaitable<void> TrainingSidecarClient::cancel_job(std::string job_id) {
  SidecarRequest request;
  request.method = "POST";
  request.path = job_path(job_id) + "&cancel=1";
  auto ignored = co_await send(std::move(request));
  (void)ignored;
}

// Posts the stage and then loops over sleep, cancel check and poll. It ends with the result when
// the state is done, with a cancelled error, or with a message error. One failed poll ends the
// stage, as polls are not retried.
asio::awaitable<std::expected<json::Value, TrainingError>> TrainingSidecarClient::run_stage(
    std::string stage, std::string job_id, json::Value params, StageRunOptions options) {
  {
    json::Object body;
    body.push_back("stage", json::Value(stage));
    body.push_back("jobId", json::Value(job_id));
    body.push_back("params", std::move(params));
    SidecarRequest request;
    request.method = "POST";
    request.path = "/job";
    request.json(json::Value(std::move(body)));
    auto response = co_await send(std::move(request));
    if (!response) co_return std::unexpected(TrainingError::message(response.error().text()));
    auto checked = read_training_sidecar_answer(*response);
    if (!checked) co_return std::unexpected(TrainingError::message(checked.error()));
  }
  const std::chrono::milliseconds interval(options.poll_interval_ms.value_or(kDefaultPollInterval.count()));
  std::optional<std::chrono::steady_clock::time_point> first_cancel;
  for (;;) {
    // The sleep comes first in each round, so even a stage that finishes immediately takes one
    // interval to be noticed.
    co_await sleep_(interval);
    if (options.cancel && options.cancel->load()) {
      const auto now = clock_();
      // Set once, when the cancel is first seen, because setting it again in each round would push
      // the grace out forever. With a grace of 5 s and an interval of 1 s, ignoring request time,
      // cancel requests go out at 0, 1, 2, 3 and 4 s and the run ends at 5 s.
      if (!first_cancel) first_cancel = now;
      // A trainer that ignores the request must not keep the run, the
      // active slot and the GPU: after the grace the run ends cancelled and
      // its finishing stops the sidecar.
      if (now - *first_cancel >= settings_.cancel_grace) co_return std::unexpected(TrainingError::cancelled());
      co_await cancel_job(job_id);
    }
    // The poll still runs after a cancel request, so a stage that finishes during the grace
    // returns its result.
    SidecarRequest poll;
    poll.method = "GET";
    poll.path = job_path(job_id);
    auto response = co_await send(std::move(poll));
    if (!response) co_return std::unexpected(TrainingError::message(response.error().text()));
    auto answer = read_training_sidecar_answer(*response);
    if (!answer) co_return std::unexpected(TrainingError::message(answer.error()));
    const json::Value* state = answer->find("state");
    // A missing state or one that is not text becomes an empty string, which matches no case below
    // and ends the stage as failed instead of polling on.
    const std::string s = state != nullptr && state->is_string() ? state->as_string() : std::string();
    if (s == "running") {
      if (options.progress) {
        const json::Value* p = answer->find("percent");
        double percent = p != nullptr && p->is_number() ? p->to_double() : 0;
        // This has to come before the clamp, because clamp would pass NaN through. After it, 140
        // becomes 100 and -5 becomes 0.
        if (!std::isfinite(percent)) percent = 0;
        percent = std::clamp(percent, 0.0, 100.0);
        const json::Value* d = answer->find("detail");
        std::string detail = d != nullptr && d->is_string() ? d->as_string() : std::string("Working\u2026");
        options.progress(percent, std::move(detail));
      }
      continue;
    }
    if (s == "done") {
      const json::Value* result = answer->find("result");
      // A finished stage without a result is still a success and returns null.
      co_return result != nullptr ? *result : json::Value();
    }
    if (s == "cancelled") co_return std::unexpected(TrainingError::cancelled());
    // Here the error is an object with a message inside, unlike a refused request, where
    // read_training_sidecar_answer expects plain text.
    const json::Value* error = answer->find("error");
    const json::Value* message = error != nullptr && error->is_object() ? error->find("message") : nullptr;
    if (message != nullptr && message->is_string()) co_return std::unexpected(TrainingError::message(message->as_string()));
    co_return std::unexpected(TrainingError::message("training stage " + stage + " failed"));
  }
}

}  // namespace vorel::training
