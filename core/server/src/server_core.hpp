#pragma once

// The running server's shared state (internal).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/server/error.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/mounted_routes.hpp"
#include "vorel/server/origin_policy.hpp"
#include "vorel/server/shell_routes.hpp"
#include "vorel/server/sibling.hpp"
#include "vorel/server/stop_signal.hpp"
#include "vorel/server/tokens.hpp"
#include "vorel/server/verb_registry.hpp"
#include "warn_limiter.hpp"

namespace vorel::server::detail {

namespace asio = boost::asio;

struct ShellSessionSlot {
  std::string id;
  ShellSessionContext context;
};

struct ShellState {
  Sha256Digest secret_digest{};
  std::shared_ptr<GestureLedger> ledger;
  std::shared_ptr<GestureChannels> channels;
  // A hello resets the ledger and swaps the session under this one lock, so
  // two hellos at once cannot leave a session of a stale generation.
  std::mutex session_mutex;
  std::optional<ShellSessionSlot> session;
  std::mutex facts_mutex;
  std::optional<std::pair<std::string, std::string>> facts;  // shellVersion, webview
  std::function<void(const std::string&, const std::string&)> on_hello;
};

class Connection;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(asio::io_context& io)
      : io(io),
        acceptor(asio::make_strand(io)),
        grace_timer(acceptor.get_executor()),
        memory_timer(acceptor.get_executor()),
        room_timer(acceptor.get_executor()) {}

  asio::io_context& io;
  // Connections are spread over the runtime's single-threaded shards, so a
  // connection's handlers run in order on one thread without a strand.
  std::vector<asio::io_context::executor_type> shards;
  std::size_t next_shard_index = 0;  // on the acceptor's strand
  asio::io_context::executor_type next_shard() {
    return shards[next_shard_index++ % shards.size()];
  }
  std::shared_ptr<VerbRegistry> registry;
  EventBus events;
  std::string token;
  Sha256Digest token_digest{};
  OriginPolicy origin_policy;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::size_t body_limit = 0;
  std::uint16_t port = 0;
  std::string addr_text;
  std::chrono::milliseconds event_send_timeout{10000};
  std::chrono::milliseconds event_idle_timeout{60000};
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_idle_timeout{10000};
  std::chrono::milliseconds body_total_timeout{60000};
  std::chrono::milliseconds keep_alive_timeout{60000};
  std::chrono::milliseconds unauthenticated_idle_timeout{3000};
  std::chrono::milliseconds stop_grace{500};
  std::size_t max_connections = 1024;
  std::size_t max_event_sockets = 1024;
  std::unique_ptr<ShellState> shell;        // null: the shell routes are not mounted
  std::shared_ptr<MountedRoutes> media;     // null: no media routes
  std::shared_ptr<TaqenHttpState> sibling;  // null: no sibling routes

  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer grace_timer;  // on the acceptor's strand
  // Requests and connections served so far: once it stops moving, load
  // has ended and the memory it took is handed back (on the blocking pool).
  std::atomic<std::uint64_t> activity{0};
  asio::steady_timer memory_timer;  // on the acceptor's strand
  asio::thread_pool* blocking = nullptr;
  // Large verb bodies are parsed in these lanes of the blocking pool, one
  // at a time each: off the io shards, and few at once, since each parse
  // takes a CPU and several times its body in memory.
  std::vector<asio::strand<asio::thread_pool::executor_type>> parse_lanes;
  std::atomic<std::size_t> next_parse_lane{0};

  // Connection bookkeeping for the graceful stop and the admission.
  using Clock = std::chrono::steady_clock;
  std::mutex conn_mutex;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_conn_id = 1;
  std::size_t http_open = 0;    // connections not upgraded, closing ones included
  std::size_t events_open = 0;  // events sockets
  // Connections without the token, oldest first, with the time each was
  // accepted; `spent` holds those among them answered without it.
  std::map<std::uint64_t, Clock::time_point> unauthenticated;
  std::set<std::uint64_t> spent;
  // How long a connection that has said nothing keeps its place at the cap.
  std::chrono::milliseconds admission_grace{1000};
  // The accept loop waits on room_timer (on the acceptor's strand) for a
  // place; whatever frees one or lets one go cancels it.
  bool room_wanted = false;
  asio::steady_timer room_timer;
  // At the cap with newcomers waiting and nobody to let go: each answer
  // ends its connection, so that the clients take turns.
  std::atomic<bool> full_of_keepers{false};
  bool accepting = true;
  bool finished = false;
  std::optional<ServerError> serve_error;
  std::promise<std::expected<void, ServerError>> done;
  std::shared_future<std::expected<void, ServerError>> done_future = done.get_future().share();

  void start_serving();
  void request_stop();
  // Closes every connection still open (the end of the stop grace).
  void close_all();
  std::vector<std::shared_ptr<Connection>> open_connections();
  // Moves an upgrading connection from the HTTP count to the events count;
  // false when the events sockets are at their cap.
  bool admit_events_socket();
  void connection_ended(std::uint64_t id, bool events_socket);
  // The connection has shown the token (or the shell secret): it is no
  // longer one to close to make room.
  void connection_authenticated(std::uint64_t id);
  // The connection's answer went out and it has not shown the token: it
  // has had its chance and may be closed to make room.
  void connection_spent(std::uint64_t id);
  // Takes the oldest connection that may be closed to make room (one
  // without the token that was answered, or has said nothing for the
  // admission grace) off the lists; it counts until its socket has closed.
  // `found` says whether there was one; the pointer is null when it is
  // already ending. The caller closes it (Connection::evict) once
  // conn_mutex is released, since the last reference may go with it.
  std::shared_ptr<Connection> take_evictable_locked(Clock::time_point now, bool& found);
  // Wakes the accept loop when it waits for room. Under conn_mutex.
  void wake_acceptor_locked();

  // Warnings a client can cause at will (refused requests, a descriptor
  // shortage), at most one per message a minute: the next one says how
  // many were left out since. A path is cut to kLoggedPathBytes.
  void warn_limited(std::string_view message, std::optional<std::string_view> path = std::nullopt);
  static constexpr std::size_t kLoggedPathBytes = 256;
  WarnLimiter warnings;
  void maybe_finish_locked();
};

}  // namespace vorel::server::detail
