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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/door/door.hpp"
#include "vorel/door/warn_limiter.hpp"
#include "vorel/server/error.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/mounted_routes.hpp"
#include "vorel/server/origin_policy.hpp"
#include "vorel/server/shell_routes.hpp"
#include "vorel/server/sibling.hpp"
#include "vorel/server/stop_signal.hpp"
#include "vorel/server/tokens.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::server::detail {

namespace asio = boost::asio;
using door::cut_for_log;
using door::Door;
using door::DoorGuest;
using door::WarnLimiter;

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
      : io(io), strand(asio::make_strand(io)), grace_timer(strand), memory_timer(strand) {}

  asio::io_context& io;
  // Connections are spread over the runtime's single-threaded shards, so a
  // connection's handlers run in order on one thread without a strand.
  std::vector<asio::io_context::executor_type> shards;
  std::size_t next_shard_index = 0;  // on the strand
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

  // The listener's strand: its door's accept loop, the stop and the timers.
  asio::any_io_executor strand;
  std::shared_ptr<Door> door;
  asio::steady_timer grace_timer;  // on the strand
  // Requests and connections served so far: once it stops moving, load
  // has ended and the memory it took is handed back (on the blocking pool).
  std::atomic<std::uint64_t> activity{0};
  asio::steady_timer memory_timer;  // on the strand
  asio::thread_pool* blocking = nullptr;
  // Large verb bodies are parsed in these lanes of the blocking pool, one
  // at a time each: off the io shards, and few at once, since each parse
  // takes a CPU and several times its body in memory.
  std::vector<asio::strand<asio::thread_pool::executor_type>> parse_lanes;
  std::atomic<std::size_t> next_parse_lane{0};

  // Connection bookkeeping for the graceful stop; the door keeps the
  // admission's.
  std::mutex conn_mutex;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;  // by door id
  std::size_t events_open = 0;  // events sockets, which hold no place at the door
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
  // Moves an upgrading connection from its place at the door to the events
  // count; false when the events sockets are at their cap.
  bool admit_events_socket(std::uint64_t id);
  void connection_ended(std::uint64_t id, bool events_socket);

  // Warnings a client can cause at will (refused requests, a descriptor
  // shortage), at most one per message a minute: the next one says how
  // many were left out since. A path is cut to kLoggedPathBytes.
  void warn_limited(std::string_view message, std::optional<std::string_view> path = std::nullopt);
  static constexpr std::size_t kLoggedPathBytes = 256;
  WarnLimiter warnings;
  void maybe_finish_locked();
};

}  // namespace vorel::server::detail
