// Proves that Asio, Asio SSL and Beast, compiled once in this library, link
// into a user of their HTTP and WebSocket parts and work end to end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>

#include "vorel/runtime/block_on.hpp"

namespace vorel::runtime {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(BeastLink, ParsesAnHttpRequest) {
  const std::string wire =
      "POST /v1/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
  http::request_parser<http::string_body> parser;
  beast::error_code ec;
  parser.eager(true);
  parser.put(asio::buffer(wire), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  auto request = parser.release();
  EXPECT_EQ(request.method(), http::verb::post);
  EXPECT_EQ(request.target(), "/v1/tracks");
  EXPECT_EQ(request.body(), "hello");
}

TEST(BeastLink, SslContextLinks) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  EXPECT_NE(context.native_handle(), nullptr);
}

TEST(BeastLink, WebSocketEchoOverLoopback) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  auto echoed = block_on(rt, [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();

    auto server = [&acceptor]() -> asio::awaitable<void> {
      websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(asio::use_awaitable));
      co_await ws.async_accept(asio::use_awaitable);
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      ws.text(true);
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
    };
    asio::co_spawn(ex, server(), asio::detached);

    websocket::stream<beast::tcp_stream> client(ex);
    co_await beast::get_lowest_layer(client).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await client.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    co_await client.async_write(asio::buffer(std::string("ping")), asio::use_awaitable);
    beast::flat_buffer reply;
    co_await client.async_read(reply, asio::use_awaitable);
    co_return beast::buffers_to_string(reply.data());
  }());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "ping");
}

}  // namespace
}  // namespace vorel::runtime
