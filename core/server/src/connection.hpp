#pragma once

// One accepted TCP connection: HTTP/1.1 requests in turn, or, once upgraded,
// the events socket (internal).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "server_core.hpp"

namespace vorel::server::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

using Response = http::response<http::string_body>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket, std::uint64_t id);
  ~Connection();

  asio::awaitable<void> run();
  // Called on the connection's strand when the server stops.
  void on_stop();

  asio::any_io_executor executor() const { return ex_; }

 private:
  struct Request;
  struct Events;

  asio::awaitable<void> serve_http();
  asio::awaitable<std::optional<Response>> handle(Request& req, bool& body_consumed,
                                                  bool& upgraded);
  asio::awaitable<std::optional<Response>> read_body(Request& req, std::size_t limit,
                                                     bool plain_text_errors);
  asio::awaitable<Response> core_route(Request& req, bool& body_consumed, bool& upgraded);
  asio::awaitable<Response> ipc_route(Request& req, std::string_view raw_channel,
                                      bool& body_consumed);
  asio::awaitable<std::optional<Response>> events_route(Request& req, bool& upgraded);
  asio::awaitable<Response> shell_route(Request& req, bool& body_consumed);
  asio::awaitable<Response> shell_hello(Request& req);
  asio::awaitable<Response> shell_gesture_begin(Request& req);
  asio::awaitable<Response> shell_gesture_report(Request& req, std::string id);

  // Media answers: the guard admitted the request and the mounted routes
  // answered; the header and the streamed body are written here.
  asio::awaitable<bool> write_mounted(MountedAnswer answer, unsigned version, bool keep,
                                      bool exact_head);

  asio::awaitable<void> run_events(std::shared_ptr<Events> ev);
  asio::awaitable<void> events_reader(std::shared_ptr<Events> ev);
  static asio::awaitable<void> events_watchdog(std::shared_ptr<Events> ev,
                                               std::chrono::milliseconds timeout);

  std::shared_ptr<ServerCore> core_;
  std::uint64_t id_;
  asio::any_io_executor ex_;  // the connection's strand
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool idle_ = false;      // waiting for the next request's header
  bool stopping_ = false;  // finish the current request, then close
  std::shared_ptr<Events> events_;
  std::optional<MountedAnswer> mounted_;  // set by core_route for a media route
};

}  // namespace vorel::server::detail
