/*
 * Sends HTTP requests to a registered sidecar over loopback and returns the answer as a stream of
 * chunks or as one buffered body. Both ways look up port and session through the supervisor, then
 * run the exchange inside a guard that races it against a timer, which an abort flag can fire
 * early. A streamed response carries the deadline, abort flag and byte cap of its request along,
 * so later chunk reads are held to the limits fixed at sending. Expected failures come back as
 * error values with a kind.
 */
#include "vorel/sidecar/transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_http.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/sidecar/supervisor.hpp"

namespace vorel::sidecar {

using Clock = std::chrono::steady_clock;
using Err = SidecarRequestError;

// Callbacks are moved out under the lock and run after it is released, so a callback may use this
// flag again without deadlocking. A second abort finds the flag set and does nothing, so each
// callback runs at most once.
void SidecarAbortFlag::abort() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (set_) return;
    set_ = true;
    for (auto& [id, f] : callbacks_) run.push_back(std::move(f));
    callbacks_.clear();
  }
  for (auto& f : run) f();
}

bool SidecarAbortFlag::aborted() const {
  std::lock_guard lk(mu_);
  return set_;
}

// Testing the flag and adding the callback happen under one lock, so an abort can't slip in
// between and leave the callback waiting. If the flag is already set, f runs right here on the
// caller's thread and 0 is returned in place of a callback id.
std::uint64_t SidecarAbortFlag::on_abort(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    if (!set_) {
      callbacks_.emplace_back(++next_, std::move(f));
      return next_;
    }
  }
  f();
  return 0;
}

// A callback that abort has already moved out can still run after this returns, so callbacks must
// own what they touch. The hook in guarded does so by holding the timer in a shared_ptr.
void SidecarAbortFlag::forget(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(callbacks_, [&](const auto& c) { return c.first == id; });
}

SidecarRequest& SidecarRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

SidecarRequest& SidecarRequest::json(const json::Value& value) {
  return json_text(json::to_compact_string(value));
}

SidecarRequest& SidecarRequest::json_text(std::string text) {
  body = std::move(text);
  headers.emplace_back("content-type", "application/json");
  return *this;
}

std::string SidecarRequestError::text() const {
  switch (kind) {
    case Kind::NotRunning:
      return "no running sidecar for " + detail;
    case Kind::Connect:
    case Kind::Fetch:
      return "fetch failed: " + detail;
    case Kind::Timeout:
      return "The operation was aborted due to timeout";
    case Kind::Aborted:
      return "This operation was aborted";
    case Kind::TooLarge:
      return "response body is too large";
    case Kind::Invalid:
      return "invalid sidecar request: " + detail;
  }
  return detail;
}

namespace {

// Folds only ASCII A to Z, so the result doesn't depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Err client_error(const detail::ClientError& e) {
  switch (e.kind) {
    case detail::ClientError::Kind::Build:
      return {Err::Kind::Invalid, e.text};
    case detail::ClientError::Kind::Connect:
      return {Err::Kind::Connect, e.text};
    case detail::ClientError::Kind::Other:
      break;
  }
  return {Err::Kind::Fetch, e.text};
}

struct Limits {
  Clock::time_point deadline;
  std::uint64_t timeout_ms;
};

Limits limits_of(const SidecarRequest& r) {
  auto timeout = r.timeout.value_or(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultRequestTimeout));
  // Without this clamp a negative time-out would turn into a huge number in the unsigned cast
  // below.
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  // Whole milliseconds, rounded down, for the error report only: 2500 microseconds is reported as
  // 2, while the deadline keeps the full length.
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  // A time-out too large to add to the clock saturates instead of wrapping.
  const auto room = Clock::time_point::max() - Clock::now() - std::chrono::hours(24 * 365);
  if (timeout >= room) return {Clock::now() + room, ms};
  return {Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), ms};
}

// Runs `op` against the deadline and the abort flag; the flag is tested
// first, then the deadline, then the exchange. The operation and the guard
// timer share a strand (as in runtime::with_deadline), and the abort flag
// fires the timer early through that strand.
template <class T>
asio::awaitable<std::expected<T, Err>> guarded(asio::awaitable<std::expected<T, Err>> op,
                                               Limits limits,
                                               std::shared_ptr<SidecarAbortFlag> abort) {
  if (abort && abort->aborted()) co_return std::unexpected(Err{Err::Kind::Aborted, {}});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Continues on the strand before the timer is made. A steady_timer must not be used from two
  // threads at once, and abort may be called from another thread, which is why the hook posts its
  // cancel instead of calling it directly.
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  auto guard = std::make_shared<asio::steady_timer>(strand, limits.deadline);
  std::uint64_t hook = 0;
  if (abort)
    hook = abort->on_abort([guard, strand] { asio::post(strand, [guard] { guard->cancel(); }); });
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, runtime::detail::race_entry(std::move(op)), asio::deferred),
      guard->async_wait(asio::deferred));
  auto [order, op_error, value, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (abort) abort->forget(hook);
  // An abort cancels the timer, and a cancelled timer finishes first just as an expired one does.
  // This test must come before the one on order, or an abort would be reported as a time-out.
  if (abort && abort->aborted()) co_return std::unexpected(Err{Err::Kind::Aborted, {}});
  if (order[0] == 1) co_return std::unexpected(Err{Err::Kind::Timeout, {}, limits.timeout_ms});
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(*value);
}

}  // namespace

std::optional<std::string> SidecarResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

SidecarStreamResponse::SidecarStreamResponse(SidecarStreamResponse&&) noexcept = default;
SidecarStreamResponse& SidecarStreamResponse::operator=(SidecarStreamResponse&&) noexcept = default;
SidecarStreamResponse::~SidecarStreamResponse() = default;

// An empty optional marks the end of the body. After an error the exchange is gone, so the caller
// must not read again. The deadline is a fixed point in time, so time the caller spends between
// reads counts against it too.
asio::awaitable<std::expected<std::optional<std::string>, Err>>
SidecarStreamResponse::next_chunk() {
  auto read = [](detail::LoopbackExchange* ex)
      -> asio::awaitable<std::expected<std::optional<std::string>, Err>> {
    auto c = co_await ex->next_chunk();
    if (!c) co_return std::unexpected(Err{Err::Kind::Fetch, c.error().text});
    co_return std::move(*c);
  };
  auto chunk = co_await guarded(read(exchange_.get()), {deadline_, timeout_ms_}, abort_);
  if (!chunk) {
    exchange_.reset();  // the connection is not reused after a failed read
    co_return std::unexpected(chunk.error());
  }
  if (*chunk) {
    bytes_read_ += (*chunk)->size();
    // A body of exactly the cap passes. With a cap of 10 and chunks of 6 and 5 bytes, the first is
    // delivered and the second brings the count to 11, so it is dropped and TooLarge returned.
    // Without a cap the stream has no size limit.
    if (cap_ && bytes_read_ > *cap_) {
      exchange_.reset();
      co_return std::unexpected(Err{Err::Kind::TooLarge, {}});
    }
  }
  co_return std::move(*chunk);
}

std::expected<SidecarTransport::Target, Err> SidecarTransport::resolve(
    const std::string& id, const SidecarRequest& request) const {
  auto entry = supervisor_->find_sidecar(id);
  if (!entry) return std::unexpected(Err{Err::Kind::NotRunning, id});
  Target t;
  std::string session;
  {
    // Port and session are read under one lock, because a relaunch replaces entry->running and
    // values from two different instances would not belong together.
    std::lock_guard lk(entry->mu);
    t.port = entry->running.port;
    session = entry->running.session;
  }
  if (request.path.empty() || request.path[0] != '/')
    return std::unexpected(Err{Err::Kind::Invalid, "path must start with /"});
  // A session header set by the caller is left out, whatever its letter case, and the entry's own
  // is added after the loop, so exactly one is sent.
  for (const auto& [name, value] : request.headers)
    if (!iequals(name, "X-Vorel-Session")) t.headers.emplace_back(name, value);
  t.headers.emplace_back("X-Vorel-Session", session);
  return t;
}

asio::awaitable<std::expected<SidecarStreamResponse, Err>> SidecarTransport::send_with_limits(
    std::string id, SidecarRequest request) {
  const Limits limits = limits_of(request);
  auto target = resolve(id, request);
  if (!target) co_return std::unexpected(target.error());
  std::uint16_t port = target->port;
  detail::HeaderList headers = std::move(target->headers);
  auto exchange = std::make_unique<detail::LoopbackExchange>(supervisor_->client(), port);
  // Takes its strings by value, so they live in the coroutine's frame for as long as it runs. The
  // raw pointer stays valid because the enclosing coroutine owns the exchange and awaits the
  // result.
  auto start = [](detail::LoopbackExchange* ex, std::string method, std::string path,
                  detail::HeaderList headers, std::optional<std::string> body)
      -> asio::awaitable<std::expected<detail::ResponseHead, Err>> {
    auto head = co_await ex->start(method, path, headers, body);
    if (!head) co_return std::unexpected(client_error(head.error()));
    co_return std::move(*head);
  };
  auto head = co_await guarded(start(exchange.get(), request.method, request.path,
                                     std::move(headers), std::move(request.body)),
                               limits, request.abort);
  if (!head) co_return std::unexpected(head.error());
  SidecarStreamResponse out;
  out.status_ = head->status;
  out.headers_ = std::move(head->headers);
  out.exchange_ = std::move(exchange);
  out.deadline_ = limits.deadline;
  out.timeout_ms_ = limits.timeout_ms;
  out.abort_ = std::move(request.abort);
  out.cap_ = request.max_response_bytes;
  co_return std::move(out);
}

asio::awaitable<std::expected<SidecarResponse, Err>> SidecarTransport::send_buffered(
    std::string id, SidecarRequest request) {
  // A buffered body is held in memory as a whole, so it gets a default cap here, unlike a streamed
  // request.
  if (!request.max_response_bytes) request.max_response_bytes = kDefaultResponseCap;
  auto target = resolve(id, request);
  if (!target) co_return std::unexpected(target.error());
  const Limits limits = limits_of(request);
  // Head and body under one guard: one deadline and one abort hook for the
  // whole exchange.
  auto exchange = std::make_unique<detail::LoopbackExchange>(supervisor_->client(), target->port);
  auto whole = [](detail::LoopbackExchange* ex, std::string method, std::string path,
                  detail::HeaderList headers, std::optional<std::string> body,
                  std::uint64_t cap) -> asio::awaitable<std::expected<SidecarResponse, Err>> {
    auto head = co_await ex->start(method, path, headers, body);
    if (!head) co_return std::unexpected(client_error(head.error()));
    SidecarResponse out;
    out.status = head->status;
    out.headers = std::move(head->headers);
    for (;;) {
      auto chunk = co_await ex->next_chunk();
      if (!chunk) co_return std::unexpected(Err{Err::Kind::Fetch, chunk.error().text});
      if (!*chunk) break;
      // Tested before appending, so the body never grows past the cap: with a cap of 100, 90 bytes
      // held and a chunk of 20, the request fails at 110 and the chunk is not added.
      if (out.body.size() + (*chunk)->size() > cap)
        co_return std::unexpected(Err{Err::Kind::TooLarge, {}});
      out.body += **chunk;
    }
    co_return out;
  };
  co_return co_await guarded(
      whole(exchange.get(), request.method, request.path, std::move(target->headers),
            std::move(request.body), *request.max_response_bytes),
      limits, request.abort);
}

}  // namespace vorel::sidecar
