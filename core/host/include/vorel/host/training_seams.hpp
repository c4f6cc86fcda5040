#pragma once

// Fallbacks for services that could not be built at start: an HTTP transport
// that refuses every request (given to a service when the storage HTTP
// client cannot be built, so the service still starts and reports why its
// network work fails). Stateless; any thread.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>

#include "vorel/storage/http_transport.hpp"

namespace vorel::host {

inline constexpr std::string_view kNoHttpClientText = "the HTTP client could not be initialised";

class NoHttpClient final : public storage::HttpTransport {
 public:
  // Drops the request unsent and fails with kNoHttpClientText.
  boost::asio::awaitable<std::expected<storage::StreamingResponse, storage::HttpError>> send(
      storage::RedirectMode redirect, storage::HttpRequest request) override;
};

}  // namespace vorel::host
