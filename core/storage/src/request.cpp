/*
 * Sends HTTP requests under limits on time, silence and response size, with presets that fix those
 * limits for named uses. send_streaming adds default headers and guards only the exchange up to
 * the response head; fetch_bounded goes through it, then collects the body, and keeps its own
 * guards around both. They share a StallClock held by the request, which body chunks touch as they
 * arrive. Whichever guard runs out first, the caller gets TimedOut, and a body over the cap gives
 * TooLarge. catalog_get and diag_upload build on fetch_bounded.
 */
#include "vorel/storage/request.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cmath>

#include "text.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/serialized.hpp"
#include "vorel/storage/stall.hpp"

namespace vorel::storage {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace presets {

namespace {
// 4 MiB, or 4,194,304 bytes: a limit on the response body, which a body of exactly this size still
// meets.
constexpr std::uint64_t kDocumentCap = 4 * 1024 * 1024;
}

RequestOptions catalog() {
  return {kDocumentCap, HttpTimeout::total(30s), "catalog", {}, RedirectMode::Refuse};
}
RequestOptions trainings_index() {
  return {kDocumentCap, HttpTimeout::total(15s), "trainings-index", {}, RedirectMode::Refuse};
}
RequestOptions trainings_service() {
  return {kDocumentCap, HttpTimeout::total(15s), "trainings-service", {}, RedirectMode::Refuse};
}
RequestOptions trainings_part() {
  RequestOptions options{kDocumentCap, HttpTimeout::total(15min), "trainings-service", {},
                         RedirectMode::Refuse};
  // Two limits work together: a part that keeps moving may take up to 15 minutes, while 15 seconds
  // without activity end it early.
  options.stall = 15s;
  return options;
}
RequestOptions adapter_download() {
  // No byte cap and no total time, so fetch_bounded would set no deadline and collect a body of
  // whatever length arrives.
  return {std::nullopt, HttpTimeout::none(), "adapter-download", {}, RedirectMode::Follow};
}
RequestOptions plugin_asset() {
  return {std::nullopt, HttpTimeout::none(), "plugin-asset", {}, RedirectMode::Follow};
}
RequestOptions diag_upload() {
  // The 64 KiB cap bounds the answer that is read back, not the body that is uploaded.
  return {64 * 1024,
          HttpTimeout::total(60s),
          "diag-upload",
          {{"Content-Type", "application/gzip"}, {"Content-Encoding", "gzip"}},
          RedirectMode::Refuse};
}
RequestOptions cloud_assist(Clock::duration total, std::optional<std::uint64_t> max_bytes) {
  return {max_bytes, HttpTimeout::total(total), "cloud-assist", {}, RedirectMode::Refuse};
}
RequestOptions cloud_assist_model_list() {
  return cloud_assist(15s, 2'000'000);
}

}  // namespace presets

HttpRequest apply_default_headers(const RequestOptions& options, HttpRequest request) {
  for (const auto& [name, value] : options.default_headers) {
    bool present = false;
    for (const auto& h : request.headers) {
      // Names match without regard to case, so a request with "content-type" keeps its own value
      // and gets no second Content-Type from the defaults.
      if (detail::ascii_iequals(h.first, name)) {
        present = true;
        break;
      }
    }
    if (!present) request.headers.emplace_back(name, value);
  }
  return request;
}

namespace {

// Now plus the duration; nothing when that cannot be represented.
std::optional<Clock::time_point> deadline_after(Clock::duration d) {
  auto now = Clock::now();
  // Comparing against the room left avoids the overflow that adding first would cause; a duration
  // too large for the clock thus means no deadline.
  if (d > Clock::time_point::max() - now) return std::nullopt;
  return now + d;
}

std::optional<Clock::time_point> deadline_of(const HttpTimeout& t) {
  if (t.kind == HttpTimeout::Kind::None) return std::nullopt;
  return deadline_after(t.duration);
}

// Runs `op` until `deadline`; when the deadline passes first, `op` is
// cancelled (the exchange is dropped) and the result is TimedOut.
template <class T>
asio::awaitable<std::expected<T, HttpError>> with_deadline(
    asio::awaitable<std::expected<T, HttpError>> op, Clock::time_point deadline) {
  auto result = co_await runtime::with_deadline(std::move(op), deadline);
  if (!result) co_return std::unexpected(HttpError::timed_out());
  co_return std::move(*result);
}

// Runs `op` while bytes keep moving on `clock`; once none has for `limit`,
// `op` is cancelled (the exchange is dropped) and the result is TimedOut.
template <class T>
asio::awaitable<std::expected<T, HttpError>> within_stall(
    asio::awaitable<std::expected<T, HttpError>> op, std::shared_ptr<StallClock> clock,
    Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // An empty function: watch_stall then skips its cancel check, so it can end only with Stalled.
  std::function<bool()> never;
  auto watch = watch_stall(std::move(clock), limit, std::move(never));
  auto result = co_await runtime::serialized(std::move(op) || std::move(watch));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::unexpected(HttpError::timed_out());
}

// The activity clock the stall limit watches: the request's own, or a new
// one given to it.
std::shared_ptr<StallClock> activity_of(HttpRequest& request) {
  if (!request.activity) request.activity = std::make_shared<StallClock>();
  // Touched at once, so a clock last used by an earlier exchange does not count as stalled before
  // this one starts.
  request.activity->touch();
  return request.activity;
}

// The declared length, when it reads as a finite number.
std::optional<double> declared_length(const HeaderPairs& headers) {
  auto value = header_get(headers, "content-length");
  if (!value) return std::nullopt;
  std::string_view text = detail::trim_unicode_whitespace(*value);
  // from_chars rejects a leading plus but accepts "inf" and "nan", hence this step and the
  // isfinite check below. "+1200" gives 1200, while "12, 12" is not read to its end and gives
  // nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(number))
    return std::nullopt;
  return number;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> fetch_unbounded_in_time(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request) {
  // The cap and the clock are copied out before options and request are moved into send_streaming.
  auto max_bytes = options.max_bytes;
  auto activity = request.activity;
  auto streaming =
      co_await send_streaming(std::move(transport), std::move(options), std::move(request));
  if (!streaming) co_return std::unexpected(streaming.error());
  // Refuses early, before a chunk is read: with a cap of 65536, a declared 70000 fails here. A
  // missing, unreadable or too small length passes, so the loop still counts what arrives.
  if (max_bytes) {
    auto declared = declared_length(streaming->headers);
    if (declared && *declared > static_cast<double>(*max_bytes))
      co_return std::unexpected(HttpError::too_large());
  }
  std::string body;
  for (;;) {
    auto chunk = co_await streaming->body.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (activity) activity->touch();
    // Checked before appending, so body never outgrows the cap: with a cap of 10 and 8 bytes held,
    // 2 more fit and 3 more fail.
    if (max_bytes && body.size() + (*chunk)->size() > *max_bytes)
      co_return std::unexpected(HttpError::too_large());
    body += **chunk;
  }
  HttpResponse response;
  response.status_text = std::move(streaming->status_text);
  response.headers = std::move(streaming->headers);
  response.body = std::move(body);
  response.status = streaming->status;
  response.redirected = streaming->redirected;
  co_return response;
}

}  // namespace

asio::awaitable<std::expected<StreamingResponse, HttpError>> send_streaming(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request) {
  request = apply_default_headers(options, std::move(request));
  std::shared_ptr<StallClock> clock;
  // The clock must be taken before request is moved into send, so that the transport receives the
  // same clock that is watched.
  if (options.stall) clock = activity_of(request);
  auto deadline = deadline_of(options.timeout);
  auto sent = transport->send(options.redirect, std::move(request));
  if (deadline) sent = with_deadline(std::move(sent), *deadline);
  if (clock) sent = within_stall(std::move(sent), std::move(clock), *options.stall);
  co_return co_await std::move(sent);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> fetch_bounded(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request) {
  std::optional<Clock::time_point> deadline;
  // Only a Total timeout covers the body; any other kind is left to send_streaming, whose deadline
  // ends with the response head.
  if (options.timeout.kind == HttpTimeout::Kind::Total)
    deadline = deadline_after(options.timeout.duration);
  std::shared_ptr<StallClock> clock;
  std::optional<Clock::duration> stall = options.stall;
  if (stall) clock = activity_of(request);
  options.stall.reset();  // watched here, over the body as well as the head
  auto fetched =
      fetch_unbounded_in_time(std::move(transport), std::move(options), std::move(request));
  if (deadline) fetched = with_deadline(std::move(fetched), *deadline);
  if (clock) fetched = within_stall(std::move(fetched), std::move(clock), *stall);
  co_return co_await std::move(fetched);
}

asio::awaitable<std::optional<std::expected<HttpResponse, HttpError>>> fetch_bounded_until(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request,
    asio::awaitable<void> cancelled) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await runtime::serialized(
      fetch_bounded(std::move(transport), std::move(options), std::move(request)) ||
      std::move(cancelled));
  // Index 0 means that the fetch finished first, with a response or an error; an empty optional
  // tells the caller that the cancel signal won.
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

std::string CatalogFetchError::code() const {
  return kind == Kind::Http ? "catalog_http" : "catalog_status";
}

asio::awaitable<std::expected<HttpResponse, CatalogFetchError>> catalog_get(
    std::shared_ptr<HttpTransport> transport, std::string url, HeaderPairs extra_headers) {
  // url is copied, not moved, because a Status error hands it back to the caller.
  HttpRequest request{url, {}, std::nullopt, HttpMethod::GET};
  for (auto& [name, value] : extra_headers)
    request = request_with_header(std::move(request), std::move(name), std::move(value));
  auto response =
      co_await fetch_bounded(std::move(transport), presets::catalog(), std::move(request));
  if (!response) {
    CatalogFetchError e;
    e.kind = CatalogFetchError::Kind::Http;
    e.http_text = response.error().text();
    co_return std::unexpected(std::move(e));
  }
  if (!http_status_is_success(*response)) {
    CatalogFetchError e;
    e.kind = CatalogFetchError::Kind::Status;
    e.status_text = std::move(response->status_text);
    e.url = std::move(url);
    e.status = response->status;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*response);
}

// Unlike catalog_get, returns whatever status the server sent as an answer, so the caller must
// check it. Only a failed fetch gives the error text.
asio::awaitable<std::expected<DiagUploadAnswer, std::string>> diag_upload(
    std::shared_ptr<HttpTransport> transport, std::string body, std::string url,
    HeaderPairs headers) {
  HttpRequest request{std::move(url), std::move(headers), std::move(body), HttpMethod::POST};
  auto response =
      co_await fetch_bounded(std::move(transport), presets::diag_upload(), std::move(request));
  if (!response) co_return std::unexpected(response.error().text());
  co_return DiagUploadAnswer{response->status, std::move(response->body)};
}

}  // namespace vorel::storage
