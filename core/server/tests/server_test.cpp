/*
 * Starts real core servers on loopback sockets and talks to them as a plain HTTP client, checking
 * what they bind, which listeners and tokens they accept, and how they stop. A fixture holds the
 * runtime, verb registry and event bus that a test's servers share, and the returned handles give
 * the port, the token, shutdown() and join(). The clients use blocking sockets on the test's own
 * thread, so where one reads to the end, a server that does not close the connection hangs the
 * test.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "vorel/runtime/runtime.hpp"
#include "vorel/server/server.hpp"

namespace asio = boost::asio;
using namespace vorel;
using namespace vorel::server;

namespace {

// Declare it before the handles: locals are destroyed in reverse order, so each server goes away
// while the runtime, registry and bus it was started with still exist.
struct Fixture {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  std::shared_ptr<VerbRegistry> registry = verb_registry_new();
  EventBus bus;

  std::expected<std::unique_ptr<CoreServerHandle>, ServerError> start(CoreServerConfig c) {
    return start_core_server(rt, std::move(c), registry, bus);
  }
};

// Connection: close makes the server end the connection after its answer, which is what ends the
// read loop. An IPv6 address needs square brackets in the Host header. A failed connect throws, as
// no error code is passed.
std::string http_get_health(std::uint16_t port, const std::string& host = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address(host), port});
  std::string req =
      "GET /v1/health HTTP/1.1\r\nHost: " + (host == "::1" ? "[::1]" : std::string("127.0.0.1")) +
      ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// This process's sockets whose own end is on `port`: a server's listener
// and the connections it accepted.
std::vector<int> sockets_on_port(std::uint16_t port) {
  std::vector<int> found;
  // The listing opens a descriptor of its own and finds that too; getsockname fails on it, as on
  // any descriptor that is no socket, and it is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    // Stays 0 for other families, such as Unix sockets, so these do not match a real port.
    std::uint16_t local = 0;
    if (ss.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (local == port) found.push_back(fd);
  }
  return found;
}

}  // namespace

// The web engine starts its processes with the window's descriptors left
// open: the Core's listener and connections must all be close-on-exec,
// whether the server opened the listener or was handed one.
TEST(Server, SocketsAreCloseOnExec) {
  Fixture f;
  // Made without SOCK_CLOEXEC, so the flag found later on this listener must come from the server.
  int given = ::socket(AF_INET, SOCK_STREAM, 0);  // as a shell might make it
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(given, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(given, 8), 0);
  auto handed =
      start_core_server_on_listener(f.rt, given, core_server_config_default(), f.registry, f.bus);
  ASSERT_TRUE(handed) << handed.error().text();
  auto opened = f.start(core_server_config_default());
  ASSERT_TRUE(opened) << opened.error().text();
  for (auto* h : {&*handed, &*opened}) {
    const std::uint16_t port = (*h)->port();
    asio::io_context io;
    asio::ip::tcp::socket kept(io);
    kept.connect({asio::ip::make_address("127.0.0.1"), port});
    // Without Connection: close, HTTP/1.1 keeps the connection open after the answer, so the
    // accepted socket is still there to be inspected.
    const std::string req =
        "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(kept, asio::buffer(req));
    asio::streambuf answer;
    asio::read_until(kept, answer, "\r\n\r\n");  // the connection is accepted and kept
    const auto fds = sockets_on_port(port);
    // `kept` is in this process too, but its own port is an ephemeral one, so only its accepted
    // end counts.
    EXPECT_EQ(fds.size(), 2u) << "the listener and the kept connection";
    for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

TEST(Server, StartsOnAFreeLoopbackPort) {
  Fixture f;
  auto h = f.start(core_server_config_default());
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_NE((*h)->port(), 0);
  EXPECT_EQ((*h)->base_url(), "http://127.0.0.1:" + std::to_string((*h)->port()));
  EXPECT_EQ((*h)->token().size(), 64u);
  EXPECT_NE(http_get_health((*h)->port()).find("HTTP/1.1 200 OK"), std::string::npos);
  auto second = f.start(core_server_config_default());
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->token(), (*h)->token());
  // No shutdown() comes first, so the test ends only if join() returns without one.
  EXPECT_TRUE((*h)->join());
  EXPECT_TRUE((*second)->join());
}

TEST(Server, RefusesWhatIsNotLoopback) {
  Fixture f;
  auto c = core_server_config_default();
  c.bind = asio::ip::make_address("0.0.0.0");
  auto h = f.start(c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "refusing to bind 0.0.0.0:0: Core only listens on loopback");

  c.bind = asio::ip::make_address("127.0.0.2");
  auto h2 = f.start(c);
  ASSERT_TRUE(h2) << h2.error().text();
  EXPECT_TRUE((*h2)->base_url().starts_with("http://127.0.0.2:"));

  c.bind = asio::ip::make_address("::1");
  auto h3 = f.start(c);
  if (h3) {  // hosts without IPv6 loopback cannot bind it
    EXPECT_EQ((*h3)->base_url(), "http://[::1]:" + std::to_string((*h3)->port()));
    EXPECT_NE(http_get_health((*h3)->port(), "::1").find("200 OK"), std::string::npos);
  }

  // Back to the defaults, as `c` still asks for ::1, which could fail by itself on a host without
  // IPv6 and hide the token error.
  c = core_server_config_default();
  c.token = "short";
  auto h4 = f.start(c);
  ASSERT_FALSE(h4);
  EXPECT_EQ(h4.error().kind, ServerError::Kind::BadToken);
}

TEST(Server, ListenerFromTheShell) {
  Fixture f;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  auto h = start_core_server_on_listener(f.rt, fd, core_server_config_default(), f.registry, f.bus);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ServerError::Kind::NotLoopback);
  EXPECT_TRUE(h.error().text().starts_with("refusing to bind 0.0.0.0:"));
  // The server owns the descriptor even when it refuses it, so a caller must not close it after an
  // error.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed

  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  auto ok =
      start_core_server_on_listener(f.rt, fd, core_server_config_default(), f.registry, f.bus);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_NE(http_get_health((*ok)->port()).find("200 OK"), std::string::npos);
}

TEST(Server, StopFinishesTheRequestInFlightAndAcceptsNoMore) {
  Fixture f;
  ASSERT_TRUE(f.registry->register_verb(
      "t:slow", [](CallContext, json::Array) -> asio::awaitable<VerbResult> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        co_return verb_ok("late");
      }));
  CoreServerConfig config = core_server_config_default();
  config.stop_grace = std::chrono::hours(1);  // the answer is never cut short here
  auto h = f.start(config);
  ASSERT_TRUE(h);
  auto port = (*h)->port();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string req = "POST /v1/ipc/t:slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + (*h)->token() + "\r\nContent-Length: 0\r\n\r\n";
  asio::write(s, asio::buffer(req));
  // The verb takes 300 ms; after 100 ms the request should be inside it, so shutdown() meets a
  // call in flight. A much shorter verb or a longer pause would leave nothing in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*h)->shutdown();
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  // The request did not ask for a close, so the loop ends only when the stopping server closes the
  // connection after its answer.
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"ok":true,"data":"late"})"), std::string::npos) << out;
  EXPECT_TRUE((*h)->join());
  asio::ip::tcp::socket s2(io);
  // connect() overwrites the error left by the read loop, so a success here would clear `ec` and
  // fail the test.
  s2.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

// Clients that stall in the middle of a request head and of a body: the deadlines are far off, so
// only the stop grace can close them, and join() returns.
TEST(Server, StopGraceClosesStalledClients) {
  Fixture f;
  CoreServerConfig config = core_server_config_default();
  config.head_timeout = config.body_idle_timeout = config.body_total_timeout =
      std::chrono::hours(1);
  config.stop_grace = std::chrono::milliseconds(50);
  auto h = f.start(config);
  ASSERT_TRUE(h);
  std::string host = "Host: 127.0.0.1:" + std::to_string((*h)->port()) + "\r\n";
  std::string auth = "Authorization: Bearer " + (*h)->token() + "\r\n";
  // The first text lacks the blank line that ends a head. The second has a complete head with a
  // valid token but sends one of the ten body bytes it promises.
  std::vector<std::string> sends = {
      "GET /v1/health HTTP/1.1\r\n" + host,
      "POST /v1/ipc/t:echo HTTP/1.1\r\n" + host + auth + "Content-Length: 10\r\n\r\n[",
  };
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  for (const auto& text : sends) {
    sockets.emplace_back(io);
    sockets.back().connect({asio::ip::make_address("127.0.0.1"), (*h)->port()});
    asio::write(sockets.back(), asio::buffer(text));
  }
  // The server has taken both when a third connection is answered.
  EXPECT_NE(http_get_health((*h)->port()).find("200 OK"), std::string::npos);
  (*h)->shutdown();
  EXPECT_TRUE((*h)->join());
  for (auto& s : sockets) {
    char buf[256];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
    // Closing a socket with unread input can send a reset instead of an orderly end, so both count
    // as closed.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}
