#pragma once

// The supervisor's one HTTP/1.1 client for 127.0.0.1: no proxy, no time-out
// of its own (callers bound every exchange), keep-alive connections pooled
// per port. An exchange reads the head first and then the body piece by
// piece, so callers can cap it as it arrives.
//
// The pool is thread-safe; one exchange is used by one task at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorel::sidecar::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ClientError {
  enum class Kind { Build, Connect, Other };
  Kind kind;
  std::string text;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;  // lower-case names; values with bytes outside tab/0x20-0x7E dropped
};

class LoopbackPool {
 public:
  std::optional<tcp::socket> take(std::uint16_t port);
  void give(std::uint16_t port, tcp::socket socket);

 private:
  std::mutex mu_;
  std::map<std::uint16_t, std::vector<tcp::socket>> idle_;
};

class LoopbackExchange {
 public:
  // `pool` may be null: a fresh connection, closed after the exchange.
  LoopbackExchange(std::shared_ptr<LoopbackPool> pool, std::uint16_t port)
      : pool_(std::move(pool)), port_(port) {}

  // "http://127.0.0.1:<port><target>"
  std::string url(const std::string& target) const;

  asio::awaitable<std::expected<ResponseHead, ClientError>> start(
      const std::string& method, const std::string& target, const HeaderList& headers,
      const std::optional<std::string>& body);
  // The next piece of the body; none at its end.
  asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_chunk();

 private:
  asio::awaitable<std::expected<ResponseHead, ClientError>> attempt(
      tcp::socket socket, bool reused, const std::string& method, const std::string& target,
      const HeaderList& headers, const std::optional<std::string>& body, bool& retry);

  std::shared_ptr<LoopbackPool> pool_;
  std::uint16_t port_;
  std::optional<tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  bool done_ = false;
};

}  // namespace vorel::sidecar::detail
