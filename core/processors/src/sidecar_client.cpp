/*
 * Talks to a processor plugin over HTTP with JSON bodies: it starts a job, polls its state and
 * cancels it. Each call builds a request with its own timeout and a size cap on the answer, sends
 * it through the shared transport and accepts only a JSON object from a successful response. An
 * answer must then repeat the protocol version and the job id before its other fields are trusted
 * to belong to the job. Plugin output is checked field by field, and anything malformed becomes a
 * ProcessorError.
 */
#include "vorel/processors/sidecar_client.hpp"

#include <cmath>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/processor_api/validate.hpp"
#include "vorel/sidecar/transport.hpp"

namespace vorel::processors {

namespace pa = vorel::processor_api;

namespace {

// Guards against an answer meant for another job or protocol. The version is compared as a number,
// so 1 and 1.0 both pass while the string "1" does not; the job id must match exactly.
bool echo_ok(const json::Value& answer, std::string_view job_id) {
  const json::Value* version = answer.find("protocolVersion");
  const json::Value* id = answer.find("jobId");
  return version != nullptr && version->is_number() && version->to_double() == 1.0 &&
         id != nullptr && id->is_string() && id->as_string() == job_id;
}

ProcessorError plain(std::string text) {
  return ProcessorError::general(std::move(text));
}

// One request and its answer as a JSON object.
asio::awaitable<std::expected<json::Value, ProcessorError>> send_processor_request(
    sidecar::SidecarTransport& transport, const std::string& plugin_id,
    sidecar::SidecarRequest request) {
  auto response = co_await transport.send_buffered(plugin_id, std::move(request));
  // A transport failure has no HTTP status, so its own text is passed on.
  if (!response) co_return std::unexpected(plain(response.error().text()));
  // Shared by the status check and the body check, so the message can name a successful status: a
  // 200 answer whose body is [] is reported as "processor sidecar HTTP 200".
  auto failed = [&] {
    return std::unexpected(plain("processor sidecar HTTP " + std::to_string(response->status)));
  };
  if (!response->is_success()) co_return failed();
  auto body = json::parse(response->body);
  if (!body || !body->is_object()) co_return failed();
  co_return std::move(*body);
}

// Sets only what the three calls have in common; start() adds the header and body itself.
sidecar::SidecarRequest make_request(std::string method, std::string path,
                                     std::chrono::milliseconds timeout, std::uint64_t cap) {
  sidecar::SidecarRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.timeout = timeout;
  r.max_response_bytes = cap;
  return r;
}

}  // namespace

// Capabilities are sent by name, in the order requested, and the same names serve as keys in
// config.
std::string write_processor_job_request(const ProcessorJobRequest& request) {
  json::Object input;
  input.push_back("trackId", json::Value(request.input.track_id));
  input.push_back("audioPath", json::Value(request.input.audio_path));
  input.push_back("sourceSha256", json::Value(request.input.source_sha256));
  json::Array caps;
  for (auto c : request.capabilities)
    caps.push_back(json::Value(std::string(pa::capability_name(c))));
  json::Object body;
  body.push_back("protocolVersion", json::Value(1));
  body.push_back("jobId", json::Value(request.job_id));
  body.push_back("input", json::Value(std::move(input)));
  body.push_back("capabilities", json::Value(std::move(caps)));
  // config is left out when empty, so the plugin sees no key at all instead of an empty object.
  if (!request.config.empty()) {
    json::Object config;
    for (const auto& [cap, value] : request.config) {
      config.push_back(std::string(pa::capability_name(cap)), value);
    }
    body.push_back("config", json::Value(std::move(config)));
  }
  std::string out;
  json::json_stringify_value(out, json::Value(std::move(body)), 0);
  return out;
}

// Takes the plugin's error only if code, message and retryable are all present with the right
// types. Otherwise, and also for a null pointer, it falls back to a fixed invalid_response error
// that is not retryable, so callers get a usable error either way.
ProcessorErrorV1 parse_processor_error(const json::Value* value) {
  if (value != nullptr && value->is_object()) {
    const json::Value* code = value->find("code");
    const json::Value* message = value->find("message");
    const json::Value* retryable = value->find("retryable");
    if (code != nullptr && code->is_string() && message != nullptr && message->is_string() &&
        retryable != nullptr && retryable->is_bool()) {
      return {code->as_string(), message->as_string(), retryable->as_bool()};
    }
  }
  return {"invalid_response", "processor returned an invalid error", false};
}

// Checks run from general to specific: the echo, then progress, then the status with its own
// fields. Progress is required in every state, so even a cancelled or failed job without it is
// rejected as invalid.
std::expected<ProcessorJobState, ProcessorError> parse_processor_job_state(
    const json::Value& answer, std::string_view job_id) {
  if (!echo_ok(answer, job_id)) {
    return std::unexpected(plain("processor returned a mismatched protocol or job id"));
  }
  const json::Value* progress = answer.find("progress");
  double p = 0;
  // The value is assigned inside the condition, after the type check, so p is set whenever this
  // test is passed. Both ends are allowed: 0 and 1 pass, while 1.5, -0.1 and non-finite numbers do
  // not.
  if (progress == nullptr || !progress->is_number() ||
      !(std::isfinite(p = progress->to_double()) && p >= 0 && p <= 1)) {
    return std::unexpected(plain("processor returned invalid progress"));
  }
  const json::Value* status = answer.find("status");
  // A missing or non-string status becomes the empty name, which matches no state and ends in the
  // invalid job state error below.
  const std::string_view name =
      status != nullptr && status->is_string() ? std::string_view(status->as_string()) : "";
  ProcessorJobState s;
  s.job_id = std::string(job_id);
  s.progress = p;
  if (name == "queued") {
    s.kind = ProcessorJobStateKind::Queued;
  } else if (name == "running") {
    s.kind = ProcessorJobStateKind::Running;
  } else if (name == "cancelled") {
    s.kind = ProcessorJobStateKind::Cancelled;
  } else if (name == "error") {
    s.kind = ProcessorJobStateKind::Error;
    s.error = parse_processor_error(answer.find("error"));
  } else if (name == "done") {
    // A finished job must report full progress: "done" with 0.99 is refused, not rounded up.
    if (p != 1.0) return std::unexpected(plain("processor returned an invalid job state"));
    const json::Value* results = answer.find("results");
    // Missing results are handed on as a default value, so the validator decides on them and its
    // problems end up in the message.
    auto checked = pa::validate_processor_results(results != nullptr ? *results : json::Value());
    if (!checked) {
      return std::unexpected(
          plain("processor returned invalid results: " + pa::join_problems(checked.error())));
    }
    s.kind = ProcessorJobStateKind::Done;
    s.progress = 1;
    s.results = std::move(*checked);
  } else {
    return std::unexpected(plain("processor returned an invalid job state"));
  }
  return s;
}

// The transport is shared and is dereferenced by each call without a check, so it must not be
// null.
SidecarProcessorClient::SidecarProcessorClient(std::string plugin_id,
                                               std::shared_ptr<sidecar::SidecarTransport> transport,
                                               SidecarClientLimits limits)
    : plugin_id_(std::move(plugin_id)), transport_(std::move(transport)), limits_(limits) {}

// Success means the plugin accepted the job, not that it has finished; poll() reports that. The
// request is taken by value because its job id is still needed after the wait.
asio::awaitable<std::expected<void, ProcessorError>> SidecarProcessorClient::start(
    ProcessorJobRequest request) {
  auto r = make_request("POST", "/v1/process", limits_.start, limits_.max_answer_bytes);
  r.header("Content-Type", "application/json");
  r.body = write_processor_job_request(request);
  auto answer = co_await send_processor_request(*transport_, plugin_id_, std::move(r));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!echo_ok(*answer, request.job_id)) {
    co_return std::unexpected(plain("processor rejected a mismatched protocol or job id"));
  }
  const json::Value* accepted = answer->find("accepted");
  // accepted must be a real boolean. Only an explicit false is read as a refusal, whose coded
  // error keeps the plugin's own code and retryable flag.
  if (accepted == nullptr || !accepted->is_bool()) {
    co_return std::unexpected(plain("processor returned an invalid start response"));
  }
  if (accepted->as_bool()) co_return std::expected<void, ProcessorError>{};
  co_return std::unexpected(
      ProcessorError::from_coded(parse_processor_error(answer->find("error"))));
}

// The id is encoded for the path only; the answer is compared with the plain id, as the plugin
// received it in the start request.
asio::awaitable<std::expected<ProcessorJobState, ProcessorError>> SidecarProcessorClient::poll(
    std::string job_id) {
  auto answer = co_await send_processor_request(
      *transport_, plugin_id_,
      make_request("GET", "/v1/jobs/" + json::encode_uri_component(job_id), limits_.poll,
                   limits_.max_answer_bytes));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_processor_job_state(*answer, job_id);
}

// Succeeds when nothing is left to cancel, so it can be repeated. Success therefore does not prove
// that this call stopped the job, as it may have ended before.
asio::awaitable<std::expected<void, ProcessorError>> SidecarProcessorClient::cancel(
    std::string job_id) {
  auto answer = co_await send_processor_request(
      *transport_, plugin_id_,
      make_request("POST", "/v1/jobs/" + json::encode_uri_component(job_id) + "/cancel",
                   limits_.cancel, limits_.max_answer_bytes));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!echo_ok(*answer, job_id)) {
    co_return std::unexpected(plain("processor cancellation response did not match the job"));
  }
  const json::Value* cancelled = answer->find("cancelled");
  if (cancelled != nullptr && cancelled->is_bool() && cancelled->as_bool()) {
    co_return std::expected<void, ProcessorError>{};
  }
  const json::Value* reason = answer->find("reason");
  // Reached when cancelled is missing, false or not a boolean. Only these two reasons mean the job
  // is not running at the plugin; any other answer is an error.
  if (reason != nullptr && reason->is_string() &&
      (reason->as_string() == "unknown-job" || reason->as_string() == "already-terminal")) {
    co_return std::expected<void, ProcessorError>{};
  }
  co_return std::unexpected(plain("processor returned an invalid cancellation response"));
}

}  // namespace vorel::processors
