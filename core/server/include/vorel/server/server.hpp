#pragma once

// The Core's loopback HTTP and WebSocket server: configuration, start, stop.
//
//   auto registry = verb_registry_new();
//   EventBus bus;
//   auto handle = start_core_server(runtime, core_server_config_default(), registry, bus,
//                                   ShellRoutesConfig{make_shell_secret()});
//   // handle->base_url(), handle->token()
//   handle->shutdown(); handle->join();

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/server/error.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/mounted_routes.hpp"
#include "vorel/server/origin_policy.hpp"
#include "vorel/server/shell_routes.hpp"
#include "vorel/server/stop_signal.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::server {

struct TaqenHttpState;

inline constexpr std::size_t kDefaultBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kShellBodyLimit = 1024 * 1024;

struct CoreServerConfig {
  boost::asio::ip::address bind = boost::asio::ip::make_address_v4("127.0.0.1");
  std::uint16_t port = 0;  // 0: the system chooses
  std::size_t body_limit = kDefaultBodyLimit;
  std::optional<std::string> token;  // none: a fresh random token
  std::vector<std::string> allowed_origins = default_allowed_origin_texts();
  // A client that does not take an event frame within this time is dropped.
  std::chrono::milliseconds event_send_timeout{10000};
  // An events socket from which nothing (not even a pong) arrived for half
  // this time is pinged; one from which no complete frame (a message, a
  // ping or a pong) arrived for this whole time is closed: bytes of a frame
  // not yet complete do not count.
  std::chrono::milliseconds event_idle_timeout{60000};
  // A request head must arrive whole within this time of its first byte.
  std::chrono::milliseconds head_timeout{10000};
  // A body must not pause longer than body_idle_timeout, nor take longer
  // than body_total_timeout in all.
  std::chrono::milliseconds body_idle_timeout{10000};
  std::chrono::milliseconds body_total_timeout{60000};
  // A connection waiting for its next request closes after this time.
  std::chrono::milliseconds keep_alive_timeout{60000};
  // The same wait for a connection that has not shown the token (nor the
  // shell secret): a fresh one, or one that asked only for health.
  std::chrono::milliseconds unauthenticated_idle_timeout{3000};
  // Open HTTP connections; past it newcomers wait in the listen queue.
  // Connections that have not shown the token hold at most three quarters
  // of it: past that, or past the cap, each newcomer closes the oldest of
  // them that may give way (vorel/door/door.hpp says which), so that a
  // client with the token always finds a slot.
  std::size_t max_connections = 1024;
  // Open events sockets, counted apart from the HTTP connections.
  std::size_t max_event_sockets = 1024;
  // At stop, time left to answers in flight and close handshakes before
  // every socket is closed.
  std::chrono::milliseconds stop_grace{500};
  // The media routes, mounted inside the guard (null: they do not exist).
  std::shared_ptr<MountedRoutes> media;
  // The sibling interface (/v1/taqen/...), only on the sibling link's own
  // server (null: no sibling routes; no token is a sibling's).
  std::shared_ptr<TaqenHttpState> sibling;
};

CoreServerConfig core_server_config_default();

// IPv4 127.0.0.0/8 and IPv6 ::1.
bool is_loopback_address(const boost::asio::ip::address& a);

namespace detail {
struct ServerCore;
}

class CoreServerHandle {
 public:
  explicit CoreServerHandle(std::shared_ptr<detail::ServerCore> core);
  ~CoreServerHandle();  // asks the server to stop; does not wait
  CoreServerHandle(const CoreServerHandle&) = delete;
  CoreServerHandle& operator=(const CoreServerHandle&) = delete;

  const std::string& token() const;
  std::uint16_t port() const;
  std::string addr() const;      // "127.0.0.1:49731", "[::1]:8080"
  std::string base_url() const;  // "http://" + addr()
  std::shared_ptr<StopSignal> stop_signal() const;

  // Asks the server to stop and returns at once: no new connections; each
  // open connection finishes the request it serves; events sockets close.
  // After the stop grace every socket still open is closed; a verb still
  // running then finishes without an answer.
  void shutdown();
  // Asks to stop and waits until every connection has closed. Blocking: never
  // call it from a runtime thread, and call it before the runtime shuts down
  // (the connections finish on the runtime's threads).
  std::expected<void, ServerError> join();

  // The (shellVersion, webview) pair of the latest accepted shell hello.
  std::optional<std::pair<std::string, std::string>> shell_facts() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

// Binds `config.bind`:`config.port` (loopback only) and serves.
std::expected<std::unique_ptr<CoreServerHandle>, ServerError> start_core_server(
    runtime::Runtime& runtime, CoreServerConfig config, std::shared_ptr<VerbRegistry> registry,
    EventBus events, std::optional<ShellRoutesConfig> shell = std::nullopt);

// Serves on a listening socket the desktop shell bound (a plain blocking
// descriptor; ownership passes here and it is closed on every failure).
std::expected<std::unique_ptr<CoreServerHandle>, ServerError> start_core_server_on_listener(
    runtime::Runtime& runtime, int listener_fd, CoreServerConfig config,
    std::shared_ptr<VerbRegistry> registry, EventBus events,
    std::optional<ShellRoutesConfig> shell = std::nullopt);

// "http://" + the bound address.
inline std::string core_base_url(const CoreServerHandle& h) {
  return h.base_url();
}

}  // namespace vorel::server
