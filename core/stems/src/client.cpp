/*
 * Talks to one stem separator sidecar over HTTP: checks its health, starts a split, polls it and
 * cancels it. Each operation goes through one private send step, which sets the time limit and the
 * response cap and turns transport errors into text. The replies of health, start and poll are
 * then checked by the processor_api readers, while cancel looks at the status alone. The client
 * keeps no job state, so the caller passes the job id each time.
 */
#include "vorel/stems/client.hpp"

#include <chrono>

#include "vorel/json/ecma.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/json/json.hpp"
#include "vorel/sidecar/transport.hpp"

namespace vorel::stems {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A body that is not JSON becomes null, which leaves the verdict to the reader that receives it.
json::Value body_json(const std::string& body) {
  auto v = json::parse(body);
  return v ? std::move(*v) : json::Value(nullptr);
}

// The coroutines reach id_ and transport_ through this object, so it must outlive every unfinished
// call. It shares ownership of the transport.
class TransportClient final : public StemSeparatorClient {
 public:
  TransportClient(std::string id, std::shared_ptr<sidecar::SidecarTransport> t)
      : id_(std::move(id)), transport_(std::move(t)) {}

  asio::awaitable<std::expected<processor_api::TransformHealthV2, std::string>>
  stem_client_health() override {
    auto r = co_await send("GET", "/health", std::nullopt, 10s);
    if (!r) co_return std::unexpected(r.error());
    // One text answers both a failing status and a body that does not read as v2 health; transport
    // errors keep their own text.
    const std::string refused = "stem processor is not a v2 transform sidecar";
    if (!r->is_success()) co_return std::unexpected(refused);
    auto health = processor_api::parse_transform_health(body_json(r->body));
    if (!health) co_return std::unexpected(refused);
    co_return std::move(*health);
  }

  asio::awaitable<std::expected<void, std::string>> stem_client_start(
      StemSplitRequestV2 request) override {
    auto r = co_await send("POST", "/v2/transform", stem_split_request_body(request), 10s);
    if (!r) co_return std::unexpected(r.error());
    // The body is read before the status counts, so a refusal sent with an error status still
    // yields the processor's message. A 502 with an HTML page matches neither reply and ends as
    // "stem processor HTTP 502".
    auto reply = processor_api::parse_transform_accepted(body_json(r->body), request.job_id);
    if (reply) {
      if (std::holds_alternative<processor_api::TransformAccepted>(*reply)) co_return std::expected<void, std::string>();
      co_return std::unexpected("stem processor refused the job: " +
                                std::get<processor_api::TransformRefused>(*reply).message);
    }
    co_return std::unexpected("stem processor HTTP " + std::to_string(r->status));
  }

  asio::awaitable<std::expected<processor_api::TransformJobStateV2, std::string>> stem_client_poll(
      std::string job_id) override {
    // Encoding keeps the id a single path segment: a slash in it would become %2F.
    auto r = co_await send("GET", "/v2/jobs/" + json::encode_uri_component(job_id), std::nullopt,
                           10s);
    if (!r) co_return std::unexpected(r.error());
    // Checked before the body, so a job the processor no longer knows gets its own text. Other
    // statuses are judged by their body.
    if (r->status == 404) co_return std::unexpected(std::string("stem processor lost the job"));
    auto state = processor_api::parse_transform_job_event(body_json(r->body), job_id);
    if (!state) {
      // The reader may report several problems; only the first is passed on, with a fixed text
      // when the list is empty.
      std::string first = state.error().empty() ? "state: expected an object" : state.error()[0];
      co_return std::unexpected("stem processor returned an invalid state: " + first);
    }
    co_return std::move(*state);
  }

  asio::awaitable<std::expected<void, std::string>> stem_client_cancel(
      std::string job_id) override {
    // The path names the job, so the body carries only the protocol version. The wait is 30 s
    // here, against 10 s for the other calls.
    auto r = co_await send("POST", "/v2/jobs/" + json::encode_uri_component(job_id) + "/cancel",
                           std::string("{\"protocolVersion\":2}"), 30s);
    if (!r) co_return std::unexpected(r.error());
    if (!r->is_success())
      co_return std::unexpected("stem processor cancel HTTP " + std::to_string(r->status));
    co_return std::expected<void, std::string>();
  }

 private:
  asio::awaitable<std::expected<sidecar::SidecarResponse, std::string>> send(
      std::string method, std::string path, std::optional<std::string> body,
      std::chrono::milliseconds timeout) {
    // The parameters are taken by value, so they live in the coroutine frame until the request is
    // built.
    sidecar::SidecarRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    if (body) req.json_text(std::move(*body));
    req.timeout = timeout;
    req.max_response_bytes = kStemResponseCap;
    auto r = co_await transport_->send_buffered(id_, std::move(req));
    if (!r) co_return std::unexpected(r.error().text());
    co_return std::move(*r);
  }

  std::string id_;
  std::shared_ptr<sidecar::SidecarTransport> transport_;
};

}  // namespace

// Builds the body of the start request. The backend goes out as its enum text inside "config", and
// the staging folder is where the processor is told to put its files.
std::string stem_split_request_body(const StemSplitRequestV2& r) {
  json::Object input;
  input.insert("audioPath", json::Value(r.audio_path));
  input.insert("sourceSha256", json::Value(r.source_sha256));
  json::Object config;
  config.insert("backend", json::Value(std::string(json::enum_text(r.backend))));
  json::Object o;
  o.insert("protocolVersion", json::Value(2));
  o.insert("jobId", json::Value(r.job_id));
  o.insert("transform", json::Value(std::string("stem-split")));
  o.insert("input", json::Value(std::move(input)));
  o.insert("stagingDir", json::Value(r.staging_dir));
  o.insert("config", json::Value(std::move(config)));
  return json::to_compact_string(json::Value(std::move(o)));
}

std::shared_ptr<StemSeparatorClient> make_stem_separator_client(
    std::string sidecar_id, std::shared_ptr<sidecar::SidecarTransport> transport) {
  return std::make_shared<TransportClient>(std::move(sidecar_id), std::move(transport));
}

}  // namespace vorel::stems
