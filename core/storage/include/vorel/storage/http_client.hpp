#pragma once

// The HTTP transport over libcurl, driven by the runtime's io_context: all
// transfers of one client share a curl multi handle, its connection cache and
// one strand. Bodies are read incrementally with back-pressure: at most about
// 4 MiB of unread body is held per response before the transfer is paused.
// HTTPS is verified against the root authorities built into the program.
// Building the first client raises glibc's heap trim and mmap thresholds
// (64 MiB, 4 MiB): streamed bodies would otherwise be faulted in afresh for
// every piece. Drop every client before the runtime that drives it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "vorel/storage/http_transport.hpp"

namespace vorel::storage {

namespace detail {
class CurlEngine;
}

class HttpClient final : public HttpTransport {
 public:
  // Builds the strict and the following client. The executor must outlive
  // the client and every response it returns.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> build(
      boost::asio::any_io_executor executor);

  boost::asio::awaitable<std::expected<StreamingResponse, HttpError>> send(
      RedirectMode redirect, HttpRequest request) override;

  explicit HttpClient(std::shared_ptr<detail::CurlEngine> engine);
  ~HttpClient() override;

 private:
  std::shared_ptr<detail::CurlEngine> engine_;
};

inline std::expected<std::shared_ptr<HttpClient>, HttpError> build_http_clients(
    boost::asio::any_io_executor executor) {
  return HttpClient::build(std::move(executor));
}

}  // namespace vorel::storage
