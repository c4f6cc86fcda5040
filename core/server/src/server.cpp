/*
 * Runs a loopback-only HTTP server from its listener to its last connection. Both ways to start,
 * binding an address or taking over a descriptor, end in one function that fills the shared core,
 * opens the door on the core's strand and ties the stop signal to it. The door hands each admitted
 * socket to a shard, and conn_mutex guards the record of those connections. A stop closes the
 * door, tells the connections and closes what is left after the grace. The server has finished
 * once the door's loop has ended and no connection is registered, and that is what join waits for.
 */
#include "vorel/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "server_core.hpp"
#include "vorel/door/loopback_socket.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/runtime/task_failure.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using door::Door;
using door::DoorGuest;
using door::DoorRules;
using door::hand_to_asio;
using door::open_stream_socket;

CoreServerConfig core_server_config_default() {
  return CoreServerConfig{};
}

bool is_loopback_address(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

namespace {
// Target of the server's log events.
constexpr std::string_view kServerLogTarget = "vorel::server";

// An IPv6 address goes in brackets, since its own colons would run into the port's: ::1 with port
// 8080 becomes [::1]:8080.
std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// Many connections need many descriptors: the soft limit is raised to the
// hard one, once per process.
void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    // Nothing to do when the soft limit already equals the hard one. A failed read also ends here,
    // and is not tried again, because the once flag counts this return as done.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    // Kept for the warning: if the raise fails, this is the limit still in force, while rl already
    // holds the new one.
    rlim_t before = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      storage::log_warn(kServerLogTarget, "could not raise the open file limit",
                        {{"limit", static_cast<std::uint64_t>(before)}});
    }
  });
}

// The door's loop has ended: no more connections come.
void finish_accepting(detail::ServerCore& core, boost::system::error_code failure) {
  {
    std::lock_guard lock(core.conn_mutex);
    // An error that arrives after the stop was set is not reported, and an earlier error is not
    // overwritten.
    if (failure && !core.stop->is_set() && !core.serve_error) {
      core.serve_error = ServerError{ServerError::Kind::Serve, {}, failure.message()};
    }
    // Must come before the finish check, which does nothing while accepting is true. With no
    // connection registered, the server finishes right here.
    core.accepting = false;
    core.maybe_finish_locked();
  }
  // A listener that failed ends the server (the stop takes conn_mutex).
  if (failure) core.stop->set();
}

// Connections come through the door: at most max_connections at once, and
// those without the token give way to newcomers, so that a client with the
// token always finds a place.
void open_door(const std::shared_ptr<detail::ServerCore>& core, tcp::acceptor acceptor) {
  DoorRules rules;
  rules.places = core->max_connections;
  rules.log_target = std::string(kServerLogTarget);
  core->door = std::make_shared<Door>(std::move(acceptor), std::move(rules));
  core->door->start(
      [core] { return asio::any_io_executor(core->next_shard()); },
      [core](tcp::socket socket, std::uint64_t id) -> std::shared_ptr<DoorGuest> {
        // The check and the insertion share one hold of the mutex that finish_accepting also
        // takes, so no connection can be registered after accepting has turned false and the
        // server may have finished.
        std::lock_guard lock(core->conn_mutex);
        if (!core->accepting || core->stop->is_set()) return nullptr;
        auto conn = std::make_shared<detail::Connection>(core, std::move(socket), id);
        // The map holds only a weak pointer and does not keep the connection alive. The entry
        // stays until connection_ended erases it, and the finish check counts entries, not living
        // objects.
        core->connections.emplace(id, conn);
        return conn;
      },
      [core](boost::system::error_code failure) { finish_accepting(*core, failure); });
}

// Watches the server's activity; a second without any after some load
// hands freed memory back to the system, so that the footprint returns to
// its idle size instead of staying at its peak.
asio::awaitable<void> release_memory_after_load(std::weak_ptr<detail::ServerCore> weak) {
  // If activity goes from 0 to 5 within the first second, seen becomes 5 and busy true. A
  // following second still at 5 releases memory once and clears busy, so a longer idle time
  // releases nothing more.
  std::uint64_t seen = 0;
  bool busy = false;
  for (;;) {
    auto core = weak.lock();
    if (!core || core->stop->is_set()) co_return;
    core->memory_timer.expires_after(std::chrono::seconds(1));
    // The reference outlives the strong pointer given up below. Should the core die during the
    // wait, destroying the timer aborts the wait, and the lock after it fails before the timer is
    // touched again.
    asio::steady_timer& timer = core->memory_timer;
    core.reset();  // a waiting watch must not keep the server alive
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    core = weak.lock();
    if (ec || !core || core->stop->is_set()) co_return;
    // Relaxed order is enough, as only a change in the number matters and no other data is read on
    // the strength of it.
    const std::uint64_t now = core->activity.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      busy = true;
    } else if (busy) {
      busy = false;
      // Runs on the blocking pool, so that the strand stays free for the door and the timers.
      asio::post(*core->blocking, [] { runtime::release_free_memory(); });
    }
  }
}

// Common end of both starts: the acceptor must already be listening, and the caller has checked
// its address. Failures leave as a ServerError before the door is opened.
std::expected<std::unique_ptr<CoreServerHandle>, ServerError> spawn_core_server(
    runtime::Runtime& runtime, tcp::acceptor&& acceptor, std::string token,
    const CoreServerConfig& config, std::shared_ptr<VerbRegistry> registry, EventBus events,
    std::optional<ShellRoutesConfig> shell) {
  boost::system::error_code ec;
  // Asks the socket itself, because a configured port of 0 lets the system choose one, and
  // core->port and addr_text must show the real port.
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    return std::unexpected(ServerError{ServerError::Kind::Bind,
                                       endpoint_text(config.bind, config.port), ec.message()});
  }
  if (shell && !is_acceptable_token(shell->secret)) {
    return std::unexpected(ServerError{ServerError::Kind::BadToken, {}, {}});
  }
  auto core = std::make_shared<detail::ServerCore>(runtime.io());
  core->blocking = &runtime.blocking_pool();
  // A quarter of the usable CPUs, but at least one lane: 16 CPUs give 4, while 2 CPUs give 2 / 4 =
  // 0, which is lifted to 1.
  const std::size_t lanes = std::max<std::size_t>(1, runtime::usable_cpu_count() / 4);
  for (std::size_t i = 0; i < lanes; ++i) {
    core->parse_lanes.push_back(asio::make_strand(runtime.blocking_pool().get_executor()));
  }
  for (std::size_t i = 0; i < runtime.io_shard_count(); ++i) {
    core->shards.push_back(runtime.io_shard(i).get_executor());
  }
  core->registry = std::move(registry);
  core->events = std::move(events);
  core->token = std::move(token);
  // Taken from core->token, since the parameter was moved from on the line before.
  core->token_digest = body_sha256(core->token);
  core->origin_policy = origin_policy_from_config(config.allowed_origins);
  core->body_limit = config.body_limit;
  core->port = local.port();
  core->addr_text = endpoint_text(local.address(), local.port());
  core->event_send_timeout = config.event_send_timeout;
  core->event_idle_timeout = config.event_idle_timeout;
  core->head_timeout = config.head_timeout;
  core->body_idle_timeout = config.body_idle_timeout;
  core->body_total_timeout = config.body_total_timeout;
  core->keep_alive_timeout = config.keep_alive_timeout;
  core->unauthenticated_idle_timeout = config.unauthenticated_idle_timeout;
  core->stop_grace = config.stop_grace;
  core->max_connections = config.max_connections;
  core->max_event_sockets = config.max_event_sockets;
  raise_open_file_limit();
  core->media = config.media;
  core->sibling = config.sibling;
  if (shell) {
    core->shell = std::make_unique<detail::ShellState>();
    core->shell->secret_digest = body_sha256(shell->secret);
    // A ledger passed in by the caller is shared with it; otherwise the server makes its own.
    core->shell->ledger = shell->ledger ? shell->ledger : std::make_shared<GestureLedger>();
    core->shell->channels = shell->channels;
    core->shell->on_hello = shell->on_hello;
  }
  // The listener moves to the server's strand, where its door runs.
  auto native = acceptor.release(ec);
  if (ec) {
    return std::unexpected(ServerError{ServerError::Kind::Bind, core->addr_text, ec.message()});
  }
  tcp::acceptor listener(core->strand);
  // After the release no acceptor owns the descriptor, so until this assign succeeds it has to be
  // closed by hand on failure.
  listener.assign(local.protocol(), native, ec);
  if (ec) {
    ::close(native);
    return std::unexpected(ServerError{ServerError::Kind::Bind, core->addr_text, ec.message()});
  }
  open_door(core, std::move(listener));
  // The core owns the stop signal, so a strong pointer inside the signal's hook would form a cycle
  // and the core would never be freed.
  std::weak_ptr<detail::ServerCore> weak = core;
  core->stop->on_stop([weak] {
    if (auto c = weak.lock()) c->request_stop();
  });
  asio::co_spawn(core->strand, release_memory_after_load(core),
                 runtime::report_task_failure_on_completion);
  storage::log_info(kServerLogTarget, "vorel core listening", {{"addr", core->addr_text}});
  // The handle takes this function's reference to the core, so it has to be the last use of it.
  return std::make_unique<CoreServerHandle>(std::move(core));
}

}  // namespace

namespace detail {

// Runs when the stop signal is set. It only starts the stop and does not wait: the end comes
// through finish_accepting and connection_ended.
void ServerCore::request_stop() {
  std::weak_ptr<ServerCore> weak = shared_from_this();
  door->close();
  asio::post(strand, [self = shared_from_this(), weak] {
    self->memory_timer.cancel();
    // Answers in flight and close handshakes have the grace; then every
    // socket still open is closed, so that no client can hold up the exit.
    self->grace_timer.expires_after(self->stop_grace);
    // maybe_finish_locked cancels this timer when everything has ended within the grace; the wait
    // then reports an error and nothing is closed by force.
    self->grace_timer.async_wait([weak](boost::system::error_code wec) {
      if (wec) return;
      if (auto c = weak.lock()) c->close_all();
    });
  });
  // Each connection is told on its own executor, because its handlers run in order there without a
  // lock.
  for (auto& c : open_connections()) {
    asio::post(c->executor(), [c] { c->on_stop(); });
  }
}

// Takes a snapshot under the lock. Callers then work through it without holding conn_mutex, which
// connection_ended needs, and the strong pointers keep each connection alive meanwhile.
std::vector<std::shared_ptr<Connection>> ServerCore::open_connections() {
  std::vector<std::shared_ptr<Connection>> open;
  std::lock_guard lock(conn_mutex);
  for (auto& [id, weak] : connections) {
    if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  return open;
}

void ServerCore::close_all() {
  for (auto& c : open_connections()) {
    asio::post(c->executor(), [c] { c->close_now(); });
  }
}

// Counts first and gives up the place at the door only on success, so a refused connection keeps
// its place. With a cap of 2 and two sockets open, the third gets false and the count stays at 2.
bool ServerCore::admit_events_socket(std::uint64_t id) {
  {
    std::lock_guard lock(conn_mutex);
    if (events_open >= max_event_sockets) return false;
    ++events_open;
  }
  door->left(id);
  return true;
}

// events_socket must be true just for connections that admit_events_socket accepted, or the count
// of open events sockets drifts from the real number.
void ServerCore::connection_ended(std::uint64_t id, bool events_socket) {
  door->left(id);
  std::lock_guard lock(conn_mutex);
  connections.erase(id);
  if (events_socket) --events_open;
  maybe_finish_locked();
}

// The limiter gives no value when the warning is to be dropped, otherwise the number dropped since
// the last one. A count of 0 is left out of the log line.
void ServerCore::warn_limited(std::string_view message, std::optional<std::string_view> path) {
  auto left_out = warnings.admit(message, WarnLimiter::Clock::now());
  if (!left_out) return;
  if (path && *left_out > 0) {
    storage::log_warn(kServerLogTarget, message,
                      {{"path", cut_for_log(*path, kLoggedPathBytes)}, {"leftOut", *left_out}});
  } else if (path) {
    storage::log_warn(kServerLogTarget, message, {{"path", cut_for_log(*path, kLoggedPathBytes)}});
  } else if (*left_out > 0) {
    storage::log_warn(kServerLogTarget, message, {{"leftOut", *left_out}});
  } else {
    storage::log_warn(kServerLogTarget, message);
  }
}

// The caller holds conn_mutex. Both the end of accepting and the end of a connection lead here, in
// either order, and the last of them completes the server.
void ServerCore::maybe_finish_locked() {
  if (finished || accepting || !connections.empty()) return;
  // Guards the promise below, whose value can be set only once; a second set_value would throw.
  finished = true;
  // Timers are touched only on the strand, and this may be running on a connection's shard.
  asio::post(strand, [self = shared_from_this()] {
    self->grace_timer.cancel();
    self->memory_timer.cancel();
  });
  if (serve_error) {
    done.set_value(std::unexpected(*serve_error));
  } else {
    done.set_value({});
  }
}

}  // namespace detail

// --- handle ---

CoreServerHandle::CoreServerHandle(std::shared_ptr<detail::ServerCore> core)
    : core_(std::move(core)) {}

// Asks for the stop but does not wait for it; whoever needs the server gone calls join first.
CoreServerHandle::~CoreServerHandle() {
  if (core_) core_->stop->set();
}

const std::string& CoreServerHandle::token() const {
  return core_->token;
}
std::uint16_t CoreServerHandle::port() const {
  return core_->port;
}
std::string CoreServerHandle::addr() const {
  return core_->addr_text;
}
std::string CoreServerHandle::base_url() const {
  return "http://" + core_->addr_text;
}
std::shared_ptr<StopSignal> CoreServerHandle::stop_signal() const {
  return core_->stop;
}

void CoreServerHandle::shutdown() {
  core_->stop->set();
}

// Sets the stop itself, so no shutdown call is needed before it, then blocks until the server has
// finished. The future is shared, so a repeated call gets the same result. A thread that serves io
// should not call it, as it could wait for its own work.
std::expected<void, ServerError> CoreServerHandle::join() {
  core_->stop->set();
  return core_->done_future.get();
}

// Empty both without shell routes and while no facts are stored. The pair is copied under its
// lock.
std::optional<std::pair<std::string, std::string>> CoreServerHandle::shell_facts() const {
  if (!core_->shell) return std::nullopt;
  std::lock_guard lock(core_->shell->facts_mutex);
  return core_->shell->facts;
}

// --- starts ---

std::expected<std::unique_ptr<CoreServerHandle>, ServerError> start_core_server(
    runtime::Runtime& runtime, CoreServerConfig config, std::shared_ptr<VerbRegistry> registry,
    EventBus events, std::optional<ShellRoutesConfig> shell) {
  // Checked before the token is resolved or a socket opened, so a refused address leaves nothing
  // to undo.
  if (!is_loopback_address(config.bind)) {
    return std::unexpected(
        ServerError{ServerError::Kind::NotLoopback, endpoint_text(config.bind, config.port), {}});
  }
  auto token = resolve_core_token(config.token);
  if (!token) return std::unexpected(token.error());
  tcp::endpoint ep(config.bind, config.port);
  tcp::acceptor acceptor(runtime.io());
  boost::system::error_code ec =
      hand_to_asio(acceptor, ep.protocol(), open_stream_socket(ep.protocol().family()));
  // Has to precede bind to have an effect: it lets a restarted server take its port while old
  // connections linger in TIME_WAIT. Each step runs only if the last succeeded, so ec keeps the
  // first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(ServerError{ServerError::Kind::Bind,
                                       endpoint_text(config.bind, config.port), ec.message()});
  }
  return spawn_core_server(runtime, std::move(acceptor), std::move(*token), config,
                           std::move(registry), std::move(events), std::move(shell));
}

// Takes over listener_fd, also when it fails: until an acceptor holds the descriptor, fail closes
// it. The bind address and port in config serve only for error texts here.
std::expected<std::unique_ptr<CoreServerHandle>, ServerError> start_core_server_on_listener(
    runtime::Runtime& runtime, int listener_fd, CoreServerConfig config,
    std::shared_ptr<VerbRegistry> registry, EventBus events,
    std::optional<ShellRoutesConfig> shell) {
  auto fail = [&](ServerError e) {
    ::close(listener_fd);
    return std::unexpected(std::move(e));
  };
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(ServerError{ServerError::Kind::Bind, endpoint_text(config.bind, config.port),
                            std::system_category().message(errno)});
  }
  tcp::endpoint local;
  // Must come before the copy below: the address of a Unix-domain socket can be longer than the
  // endpoint's buffer.
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return fail(ServerError{ServerError::Kind::Bind, endpoint_text(config.bind, config.port),
                            "not an IP socket"});
  }
  std::memcpy(local.data(), &ss, len);
  local.resize(len);
  // Tests the address the socket is really bound to, since config.bind says nothing about a
  // listener made elsewhere.
  if (!is_loopback_address(local.address())) {
    return fail(ServerError{
        ServerError::Kind::NotLoopback, endpoint_text(local.address(), local.port()), {}});
  }
  auto token = resolve_core_token(config.token);
  if (!token) return fail(token.error());
  // The shell's listener may come without close-on-exec.
  (void)::fcntl(listener_fd, F_SETFD, FD_CLOEXEC);
  tcp::acceptor acceptor(runtime.io());
  boost::system::error_code ec;
  acceptor.assign(local.protocol(), listener_fd, ec);
  if (ec) {
    // Closes the descriptor only if the acceptor did not take it, as an open acceptor closes it in
    // its destructor and a second close could hit a reused number.
    if (!acceptor.is_open()) ::close(listener_fd);
    return std::unexpected(ServerError{ServerError::Kind::Bind,
                                       endpoint_text(local.address(), local.port()), ec.message()});
  }
  return spawn_core_server(runtime, std::move(acceptor), std::move(*token), config,
                           std::move(registry), std::move(events), std::move(shell));
}

}  // namespace vorel::server
