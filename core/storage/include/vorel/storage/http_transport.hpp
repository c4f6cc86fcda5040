#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "vorel/storage/body_stream.hpp"
#include "vorel/storage/http_types.hpp"

namespace vorel::storage {

// Every request to an online service or download host goes through this.
// Cancelling the awaiting operation (for example through
// asio::experimental::awaitable_operators) abandons the exchange.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Yields once the response head has arrived; the body stays unread.
  virtual boost::asio::awaitable<std::expected<StreamingResponse, HttpError>> send(
      RedirectMode redirect, HttpRequest request) = 0;
};

}  // namespace vorel::storage
