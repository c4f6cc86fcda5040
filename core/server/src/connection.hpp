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
#include "vorel/server/request_reader.hpp"

namespace vorel::server::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

using Response = http::response<http::string_body>;

class Connection : public std::enable_shared_from_this<Connection>, public DoorGuest {
 public:
  Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket, std::uint64_t id);
  ~Connection();

  // Serves the connection; `self` (this connection) keeps it alive until
  // the end, since the coroutine may start after the spawner has let go.
  asio::awaitable<void> run(std::shared_ptr<Connection> self);
  // Called on the connection's executor when the server stops.
  void on_stop();
  // Called on the connection's executor when the stop grace is over: the
  // socket closes whatever it was doing.
  void close_now();
  // Spawns run() on the connection's executor.
  void begin() override;
  // Closes the connection on its executor to make room for a client with
  // the token, unless it has shown the token meanwhile.
  void give_way(Reason why) override;

  asio::any_io_executor executor() const { return ex_; }

 private:
  struct Request;
  struct Events;

  asio::awaitable<void> serve_http();
  asio::awaitable<std::optional<Response>> handle(Request& req, bool& body_consumed,
                                                  bool& upgraded);
  asio::awaitable<std::optional<Response>> read_body(Request& req, std::size_t limit,
                                                     bool plain_text_errors);
  // What the connection waits for, which decides its deadline.
  using Phase = RequestPhase;
  void enter_phase(Phase p);
  // The request reader's view of the deadlines below.
  struct Hooks {
    Connection& c;
    void enter(RequestPhase p) { c.enter_phase(p); }
    bool timed_out() const { return c.timed_out_; }
    void progress() { c.last_progress_ = std::chrono::steady_clock::now(); }
  };
  asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  asio::awaitable<void> write_refusal(Response res, unsigned version);
  asio::awaitable<void> linger_close();
  void answered_unproven();
  asio::awaitable<Response> core_route(Request& req, bool& body_consumed, bool& upgraded);
  asio::awaitable<Response> ipc_route(Request& req, std::string_view raw_channel,
                                      bool& body_consumed);
  asio::awaitable<std::optional<Response>> events_route(Request& req, bool& upgraded);
  asio::awaitable<Response> shell_route(Request& req, bool& body_consumed);
  asio::awaitable<Response> sibling_route(Request& req, bool& body_consumed);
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
                                               std::chrono::milliseconds timeout,
                                               std::chrono::milliseconds idle_timeout);

  std::shared_ptr<ServerCore> core_;
  std::uint64_t id_;
  asio::any_io_executor ex_;  // one runtime shard: its handlers run in order
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool idle_ = false;           // waiting for the next request's header
  bool stopping_ = false;       // finish the current request, then close
  bool closed_ = false;         // closed by the stop grace
  bool authenticated_ = false;  // has shown the token or the shell secret
  bool spent_ = false;          // answered without the token: it has had its chance
  bool spoke_ = false;          // its first bytes came
  void note_authenticated();
  std::shared_ptr<Events> events_;
  bool is_events_ = false;  // counted as an events socket

  // Deadlines, checked by the watchdog on the connection's executor.
  asio::steady_timer watch_timer_;
  Phase phase_ = Phase::Busy;
  std::chrono::steady_clock::time_point phase_started_;
  std::chrono::steady_clock::time_point last_progress_;  // the body's latest byte
  bool timed_out_ = false;  // the watchdog cancelled the read of a head or body
  bool serving_done_ = false;
  bool linger_ = false;                   // the client may still be sending: drain before closing
  std::optional<MountedAnswer> mounted_;  // set by core_route for a media route
  Hooks hooks_{*this};
  std::string out_;  // the answer's head, reused across the connection's requests
};

}  // namespace vorel::server::detail
