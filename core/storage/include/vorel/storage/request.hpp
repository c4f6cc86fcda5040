#pragma once

// Outbound requests with default headers, a time limit and, when the body is
// read into memory, a byte cap.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vorel/storage/body_stream.hpp"
#include "vorel/storage/http_transport.hpp"
#include "vorel/storage/http_types.hpp"

namespace vorel::storage {

struct HttpTimeout {
  enum class Kind { None, Head, Total };
  Kind kind = Kind::None;
  std::chrono::steady_clock::duration duration{};

  static HttpTimeout none() { return {}; }
  // Limits the wait for the response head.
  static HttpTimeout head(std::chrono::steady_clock::duration d) { return {Kind::Head, d}; }
  // Limits the head, and in fetch_bounded the whole call.
  static HttpTimeout total(std::chrono::steady_clock::duration d) { return {Kind::Total, d}; }
};

struct RequestOptions {
  std::optional<std::uint64_t> max_bytes = std::nullopt;  // fetch_bounded only
  HttpTimeout timeout = {};
  std::string label = {};
  HeaderPairs default_headers = {};  // added unless the request has that name
  RedirectMode redirect = RedirectMode::Refuse;
  // Fails the exchange with TimedOut once no byte has moved for this long:
  // in send_streaming until the head has arrived, in fetch_bounded for the
  // whole call (a streamed body takes drain_within_stall). Works beside
  // `timeout`, which then bounds the call overall.
  std::optional<std::chrono::steady_clock::duration> stall = std::nullopt;
};

// The presets. Every one that reads a body into memory has a cap and a total
// deadline: a broken or hostile host can neither stream forever nor fill
// memory.
namespace presets {
// Signed plugin catalog and its signature: Total 30 s, 4 MiB.
RequestOptions catalog();
// Trainings index: Total 15 s, 4 MiB.
RequestOptions trainings_index();
// Training service requests: Total 15 s, 4 MiB.
RequestOptions trainings_service();
// One part of a training upload: no byte moving for 15 s, or 15 min in all,
// fails it; an answer of at most 4 MiB.
RequestOptions trainings_part();
// Adapter downloads (streamed, redirects followed; the caller sets `stall`).
RequestOptions adapter_download();
// Plugin asset downloads (streamed, redirects followed).
RequestOptions plugin_asset();
// Diagnostics upload: Total 60 s, an answer of at most 64 KiB, gzip headers.
RequestOptions diag_upload();
// Cloud provider requests, Total with a per-request duration and cap.
RequestOptions cloud_assist(std::chrono::steady_clock::duration total,
                            std::optional<std::uint64_t> max_bytes);
// The cloud model-list refresh: Total 15 s, 2,000,000 bytes.
RequestOptions cloud_assist_model_list();
}  // namespace presets

// Appends the default headers the request lacks (names compared ignoring
// ASCII case).
HttpRequest apply_default_headers(const RequestOptions& options, HttpRequest request);

// Waits for the response head under the options' time limit (Head or
// Total); the caller streams the body. max_bytes plays no part.
boost::asio::awaitable<std::expected<StreamingResponse, HttpError>> send_streaming(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request);

// Reads the whole body, refusing one larger than max_bytes (early when the
// declared content-length exceeds it); with Total the whole call is limited.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> fetch_bounded(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request);

// fetch_bounded raced against the caller's cancellation: nothing when
// `cancelled` completes first (the exchange is then dropped).
boost::asio::awaitable<std::optional<std::expected<HttpResponse, HttpError>>> fetch_bounded_until(
    std::shared_ptr<HttpTransport> transport, RequestOptions options, HttpRequest request,
    boost::asio::awaitable<void> cancelled);

struct CatalogFetchError {
  enum class Kind { Http, Status };
  Kind kind = Kind::Http;
  std::string http_text;     // Http: the HttpError's text
  std::string status_text;   // Status
  std::string url;           // Status: the URL as given
  std::uint16_t status = 0;  // Status

  // "catalog_http" or "catalog_status".
  std::string code() const;
};

// GET of a signed catalog document with the "catalog" preset; any status
// outside 200 to 299 is an error.
boost::asio::awaitable<std::expected<HttpResponse, CatalogFetchError>> catalog_get(
    std::shared_ptr<HttpTransport> transport, std::string url, HeaderPairs extra_headers);

struct DiagUploadAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// POST of a diagnostics bundle with the "diag-upload" preset; gives the
// status and body whatever the status, or the HttpError's text.
boost::asio::awaitable<std::expected<DiagUploadAnswer, std::string>> diag_upload(
    std::shared_ptr<HttpTransport> transport, std::string body, std::string url,
    HeaderPairs headers);

}  // namespace vorel::storage
