#include "vorel/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "connection.hpp"
#include "server_core.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::server {

namespace asio = boost::asio;
using asio::ip::tcp;

CoreServerConfig core_server_config_default() {
  return CoreServerConfig{};
}

bool is_loopback_address(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

namespace {
// Target of the server's log events.
constexpr std::string_view kLogTarget = "vorel::server";

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

asio::awaitable<void> accept_loop(std::shared_ptr<detail::ServerCore> core) {
  asio::steady_timer backoff(core->acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await core->acceptor.async_accept(asio::make_strand(core->io),
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (core->stop->is_set() || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        storage::log_warn(kLogTarget, "accept failed: " + ec.message());
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      {
        std::lock_guard lock(core->conn_mutex);
        core->serve_error = ServerError{ServerError::Kind::Serve, {}, ec.message()};
      }
      core->stop->set();
      break;
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    std::shared_ptr<detail::Connection> conn;
    {
      std::lock_guard lock(core->conn_mutex);
      if (!core->accepting) break;
      std::uint64_t id = core->next_conn_id++;
      conn = std::make_shared<detail::Connection>(core, std::move(socket), id);
      core->connections.emplace(id, conn);
    }
    asio::co_spawn(conn->executor(), conn->run(), asio::detached);
  }
  boost::system::error_code ignored;
  core->acceptor.close(ignored);
  std::lock_guard lock(core->conn_mutex);
  core->accepting = false;
  core->maybe_finish_locked();
}

std::expected<std::unique_ptr<CoreServerHandle>, ServerError> spawn_core_server(
    runtime::Runtime& runtime, tcp::acceptor&& acceptor, std::string token,
    const CoreServerConfig& config, std::shared_ptr<VerbRegistry> registry, EventBus events,
    std::optional<ShellRoutesConfig> shell) {
  boost::system::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    return std::unexpected(ServerError{ServerError::Kind::Bind,
                                       endpoint_text(config.bind, config.port), ec.message()});
  }
  if (shell && !is_acceptable_token(shell->secret)) {
    return std::unexpected(ServerError{ServerError::Kind::BadToken, {}, {}});
  }
  auto core = std::make_shared<detail::ServerCore>(runtime.io());
  core->registry = std::move(registry);
  core->events = std::move(events);
  core->token = std::move(token);
  core->token_digest = body_sha256(core->token);
  core->origin_policy = origin_policy_from_config(config.allowed_origins);
  core->body_limit = config.body_limit;
  core->port = local.port();
  core->addr_text = endpoint_text(local.address(), local.port());
  core->event_send_timeout = config.event_send_timeout;
  core->media = config.media;
  if (shell) {
    core->shell = std::make_unique<detail::ShellState>();
    core->shell->secret_digest = body_sha256(shell->secret);
    core->shell->ledger = shell->ledger ? shell->ledger : std::make_shared<GestureLedger>();
    core->shell->channels = shell->channels;
  }
  auto native = acceptor.release(ec);
  if (ec) {
    return std::unexpected(ServerError{ServerError::Kind::Bind, core->addr_text, ec.message()});
  }
  core->acceptor.assign(local.protocol(), native, ec);
  if (ec) {
    ::close(native);
    return std::unexpected(ServerError{ServerError::Kind::Bind, core->addr_text, ec.message()});
  }
  std::weak_ptr<detail::ServerCore> weak = core;
  core->stop->on_stop([weak] {
    if (auto c = weak.lock()) c->request_stop();
  });
  asio::co_spawn(core->acceptor.get_executor(), accept_loop(core), asio::detached);
  storage::log_info(kLogTarget, "vorel core listening", {{"addr", core->addr_text}});
  return std::make_unique<CoreServerHandle>(std::move(core));
}

}  // namespace

namespace detail {

void ServerCore::request_stop() {
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.cancel(ec);
    self->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(conn_mutex);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) {
    asio::post(c->executor(), [c] { c->on_stop(); });
  }
}

void ServerCore::connection_ended(std::uint64_t id) {
  std::lock_guard lock(conn_mutex);
  connections.erase(id);
  maybe_finish_locked();
}

void ServerCore::maybe_finish_locked() {
  if (finished || accepting || !connections.empty()) return;
  finished = true;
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

std::expected<void, ServerError> CoreServerHandle::join() {
  core_->stop->set();
  return core_->done_future.get();
}

std::optional<std::pair<std::string, std::string>> CoreServerHandle::shell_facts() const {
  if (!core_->shell) return std::nullopt;
  std::lock_guard lock(core_->shell->facts_mutex);
  return core_->shell->facts;
}

// --- starts ---

std::expected<std::unique_ptr<CoreServerHandle>, ServerError> start_core_server(
    runtime::Runtime& runtime, CoreServerConfig config, std::shared_ptr<VerbRegistry> registry,
    EventBus events, std::optional<ShellRoutesConfig> shell) {
  if (!is_loopback_address(config.bind)) {
    return std::unexpected(
        ServerError{ServerError::Kind::NotLoopback, endpoint_text(config.bind, config.port), {}});
  }
  auto token = resolve_core_token(config.token);
  if (!token) return std::unexpected(token.error());
  tcp::endpoint ep(config.bind, config.port);
  tcp::acceptor acceptor(runtime.io());
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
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
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return fail(ServerError{ServerError::Kind::Bind, endpoint_text(config.bind, config.port),
                            "not an IP socket"});
  }
  std::memcpy(local.data(), &ss, len);
  local.resize(len);
  if (!is_loopback_address(local.address())) {
    return fail(ServerError{
        ServerError::Kind::NotLoopback, endpoint_text(local.address(), local.port()), {}});
  }
  auto token = resolve_core_token(config.token);
  if (!token) return fail(token.error());
  tcp::acceptor acceptor(runtime.io());
  boost::system::error_code ec;
  acceptor.assign(local.protocol(), listener_fd, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    if (!acceptor.is_open()) ::close(listener_fd);
    return std::unexpected(ServerError{ServerError::Kind::Bind,
                                       endpoint_text(local.address(), local.port()), ec.message()});
  }
  return spawn_core_server(runtime, std::move(acceptor), std::move(*token), config,
                           std::move(registry), std::move(events), std::move(shell));
}

}  // namespace vorel::server
