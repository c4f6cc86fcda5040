// The supervisor's loopback client against a plain listener of the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "loopback_http.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::sidecar::detail {
namespace {

// The web engine beside the Core starts its processes with the descriptors
// it finds open: a pooled sidecar connection must be close-on-exec.
TEST(LoopbackHttp, PooledConnectionIsCloseOnExec) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // One kept-alive answer, then the connection stays open until the test ends.
  std::thread peer([listener] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::write(c, answer.data(), answer.size());
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  });
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  auto pool = std::make_shared<LoopbackPool>();
  const std::uint16_t port = ntohs(a.sin_port);
  auto body = runtime::block_on(rt, [&]() -> asio::awaitable<std::string> {
    LoopbackExchange x(pool, port);
    // Named arguments: g++ 12 mishandles temporaries inside a co_await.
    const std::string method = "GET", target = "/health";
    const HeaderList headers;
    const std::optional<std::string> body;
    auto head = co_await x.start(method, target, headers, body);
    EXPECT_TRUE(head.has_value());
    std::string out;
    for (;;) {
      auto piece = co_await x.next_chunk();
      if (!piece || !*piece) break;
      out += **piece;
    }
    co_return out;
  }());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "ok");
  auto kept = pool->take(port);
  ASSERT_TRUE(kept.has_value()) << "the connection went back to the pool";
  EXPECT_NE(::fcntl(kept->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  kept->close();
  peer.join();
  ::close(listener);
}

}  // namespace
}  // namespace vorel::sidecar::detail
