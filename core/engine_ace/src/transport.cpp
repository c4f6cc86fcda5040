/*
 * Carries requests to the engine sidecar and follows a job until it yields a result, fails, is
 * stopped or runs out of time. An AceTransport bundles the send function, the target lookup and
 * the clock; the target is asked anew for each request. guarded_ace_request adds the job's stop
 * state and deadline to a send, and poll_ace_job_status calls it in a loop. The job handle is
 * shared with whoever stops the job, so its stop fields and engine id are read under its mutex.
 * cancel_ace_job takes no handle and so still works once the job is stopped.
 */
#include "vorel/engine_ace/transport.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

#include "vorel/engine_ace/protocol.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"

namespace vorel::engine_ace {

namespace {

class SystemAceClock final : public AceClock {
 public:
  std::int64_t now_unix_ms() override {
    // This is wall-clock time in milliseconds since the Unix epoch, so deadlines compared with it
    // must use the same base. A clock set before the epoch reads as 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }
  // Suspends the coroutine without blocking its thread. The timer lives in the coroutine frame and
  // so lasts until the wait ends.
  asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
  }
};

AceEngineError timed_out(const std::string& label) { return AceEngineError{"timeout", label + " job timed out"}; }

}  // namespace

// Callers share one instance, created on first use; initialisation of a function-local static is
// thread-safe.
std::shared_ptr<AceClock> system_ace_clock() {
  static auto clock = std::make_shared<SystemAceClock>();
  return clock;
}

AceSidecarTarget fixed_ace_target(std::string plugin_id) {
  return [id = std::move(plugin_id)]() -> std::expected<std::string, std::string> { return id; };
}

AceSend sidecar_send(std::shared_ptr<sidecar::SidecarTransport> transport) {
  // The answer is read piece by piece so that a declared length over the
  // cap fails before any body byte is read, and the buffer is sized once.
  return [transport](std::string id, sidecar::SidecarRequest request)
             -> asio::awaitable<std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>> {
    using Err = sidecar::SidecarRequestError;
    // Copies the shared pointer into the coroutine frame, because captures belong to the closure,
    // which may be destroyed while the coroutine is suspended.
    auto t = transport;
    const std::uint64_t cap = request.max_response_bytes.value_or(sidecar::kDefaultResponseCap);
    // Writing the cap back gives the transport the same limit as the checks below, also when the
    // caller set none.
    request.max_response_bytes = cap;
    auto stream = co_await t->send_with_limits(std::move(id), std::move(request));
    if (!stream) co_return std::unexpected(stream.error());
    sidecar::SidecarResponse out;
    out.status = stream->status();
    out.headers = stream->headers();
    if (auto len = out.header("content-length")) {
      std::uint64_t n = 0;
      bool digits = !len->empty();
      for (char ch : *len) {
        // The bound keeps n * 10 + 9 within 64 bits. A length that would overflow or holds a
        // non-digit is ignored instead of failing the request, and the loop below still enforces
        // the cap.
        if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (digits && n > cap) co_return std::unexpected(Err{Err::Kind::TooLarge, {}});
      // Lengths above the cap have already returned, so a declared length cannot reserve more than
      // the cap.
      if (digits) out.body.reserve(static_cast<std::size_t>(n));
    }
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      // Two layers are tested: an error in the outer result was returned above, while an empty
      // inner optional marks the end of the body.
      if (!*chunk) break;
      // Tested before appending, so the body does not grow past the cap even if the length was
      // absent or too low. A body of exactly cap bytes passes.
      if (out.body.size() + (*chunk)->size() > cap) co_return std::unexpected(Err{Err::Kind::TooLarge, {}});
      out.body += **chunk;
    }
    co_return out;
  };
}

AceTransport engine_transport_new(std::shared_ptr<sidecar::SidecarTransport> transport, std::string plugin_id,
                                  std::shared_ptr<AceClock> clock) {
  return AceTransport{sidecar_send(std::move(transport)), fixed_ace_target(std::move(plugin_id)),
                      clock ? std::move(clock) : system_ace_clock(), 5'000};
}

// Copies the error while the lock is held, so the caller can use it after the mutex is released.
std::optional<AceEngineError> stored_failure(AceJobHandle& h) {
  std::lock_guard lk(h.mutex);
  if (!h.stop_error) return std::nullopt;
  return AceEngineError{h.stop_error->code, h.stop_error->message};
}

bool stop_requested(AceJobHandle& h) {
  std::lock_guard lk(h.mutex);
  return h.cancelled;
}

// An empty id counts as none.
std::optional<std::string> engine_job_id_of(AceJobHandle& h) {
  std::lock_guard lk(h.mutex);
  if (!h.engine_job_id || h.engine_job_id->empty()) return std::nullopt;
  return h.engine_job_id;
}

// The id is percent-encoded so that its characters cannot alter the query: "a b&c" becomes
// "a%20b%26c" instead of starting a second parameter.
std::string ace_result_path(std::string_view id) { return "/job?id=" + json::encode_uri_component(id) + "&result=1"; }
std::string ace_status_path(std::string_view id) { return "/job?id=" + json::encode_uri_component(id); }
std::string ace_cancel_path(std::string_view id) { return "/job?id=" + json::encode_uri_component(id) + "&cancel=1"; }

// Sends without a deadline or stop check of its own; the request's own limits apply.
asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> send_ace_request(
    const AceTransport& transport, sidecar::SidecarRequest request) {
  auto id = transport.target();
  if (!id) co_return std::unexpected(AceEngineError::engine(id.error()));
  // The local copy keeps the callable's state alive while its coroutine is suspended.
  auto send = transport.send;
  auto answer = co_await send(std::move(*id), std::move(request));
  if (!answer) co_return std::unexpected(AceEngineError::engine(answer.error().text()));
  co_return std::move(*answer);
}

// The transport and handle are held by reference and must outlive the call. A stored failure is
// tested before the cancelled flag, so the more specific reason is reported.
asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> guarded_ace_request(
    const AceTransport& transport, sidecar::SidecarRequest request, std::string label, std::int64_t deadline,
    AceJobHandle& handle, std::shared_ptr<sidecar::SidecarAbortFlag> wake) {
  if (auto f = stored_failure(handle)) co_return std::unexpected(*f);
  if (stop_requested(handle))
    co_return std::unexpected(AceEngineError{"job_cancelled", request.path + " skipped — job stopped"});
  // The whole job shares one deadline, so later requests get less time. With a deadline of 10,000
  // and a clock at 9,400, the timeout is 600 ms; at zero or below nothing is sent.
  std::int64_t remaining = deadline - transport.clock->now_unix_ms();
  if (remaining <= 0) co_return std::unexpected(timed_out(label));
  // The wake-up signal and the time left race the request inside the
  // transport: either ends the exchange at once.
  request.abort = wake ? std::move(wake) : handle.abort;
  request.timeout = std::chrono::milliseconds(remaining);
  auto id = transport.target();
  if (!id) co_return std::unexpected(AceEngineError::engine(id.error()));
  auto send = transport.send;
  auto answer = co_await send(std::move(*id), std::move(request));
  if (!answer) {
    using K = sidecar::SidecarRequestError::Kind;
    if (answer.error().kind == K::Aborted) co_return std::unexpected(AceEngineError::make("request_aborted", "request aborted"));
    if (answer.error().kind == K::Timeout) co_return std::unexpected(timed_out(label));
    co_return std::unexpected(AceEngineError::engine(answer.error().text()));
  }
  co_return std::move(*answer);
}

// Asks for the result first and for the status only if there is none yet, so a finished job needs
// no status request.
asio::awaitable<std::expected<std::string, AceEngineError>> poll_ace_job_status(
    std::string label, std::string job_id, const AceTransport& transport, std::uint64_t poll_interval_ms,
    AceJobHandle& handle, std::int64_t deadline) {
  const std::string result_path = ace_result_path(job_id);
  const std::string status_path = ace_status_path(job_id);
  while (true) {
    if (transport.clock->now_unix_ms() >= deadline) co_return std::unexpected(timed_out(label));
    if (auto f = stored_failure(handle)) co_return std::unexpected(*f);
    if (stop_requested(handle)) co_return std::unexpected(AceEngineError{"job_cancelled", label + " job stopped"});
    sidecar::SidecarRequest result;
    result.method = "GET";
    result.path = result_path;
    result.max_response_bytes = kResultCap;
    auto r = co_await guarded_ace_request(transport, std::move(result), label, deadline, handle);
    if (!r) co_return std::unexpected(r.error());
    // Another HTTP status or an empty 200 means not ready yet, not failure.
    if (r->status == 200 && !r->body.empty()) co_return std::move(r->body);
    sidecar::SidecarRequest status;
    status.method = "GET";
    status.path = status_path;
    status.max_response_bytes = kSmallAnswerCap;
    auto s = co_await guarded_ace_request(transport, std::move(status), label, deadline, handle);
    if (!s) co_return std::unexpected(s.error());
    // An unsuccessful or unparsable status answer is passed over, and the next round asks again
    // until the deadline.
    if (s->is_success()) {
      if (auto v = json::parse(s->body)) {
        const json::Value* word = v->find("status");
        std::string text = word && word->is_string() ? word->as_string() : std::string();
        // The code is lower-cased while the message keeps the engine's spelling: "Failed" gives
        // job_failed and "job Failed".
        if (is_ace_terminal_status(text))
          co_return std::unexpected(AceEngineError{"job_" + json::js_to_lower_case(text), label + " job " + text});
      }
    }
    // The pause gets no abort signal, so a stop or a passed deadline is noticed at the top of the
    // next round.
    co_await transport.clock->sleep_ms(poll_interval_ms);
  }
}

asio::awaitable<std::expected<sidecar::SidecarResponse, AceEngineError>> cancel_ace_job(
    const AceTransport& transport, std::string job_id) {
  sidecar::SidecarRequest req;
  req.method = "POST";
  req.path = ace_cancel_path(job_id);
  req.max_response_bytes = kSmallAnswerCap;
  // Raises zero or a negative setting to 1 ms, so the request still carries a positive timeout.
  std::int64_t limit = transport.cancel_timeout_ms < 1 ? 1 : transport.cancel_timeout_ms;
  req.timeout = std::chrono::milliseconds(limit);
  auto id = transport.target();
  if (!id) co_return std::unexpected(AceEngineError::engine(id.error()));
  auto send = transport.send;
  auto answer = co_await send(std::move(*id), std::move(req));
  if (!answer) {
    if (answer.error().kind == sidecar::SidecarRequestError::Kind::Timeout)
      co_return std::unexpected(AceEngineError::make("cancel_timeout", "engine cancel request timed out"));
    co_return std::unexpected(AceEngineError::engine(answer.error().text()));
  }
  co_return std::move(*answer);
}

}  // namespace vorel::engine_ace
