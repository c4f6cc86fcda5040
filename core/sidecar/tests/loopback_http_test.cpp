// The supervisor's loopback client against a plain listener of the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "loopback_http.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/kept_alive_peer.hpp"

namespace vorel::sidecar::detail {
namespace {

// The web engine beside the Core starts its processes with the descriptors
// it finds open: a pooled sidecar connection must be close-on-exec.
TEST(LoopbackHttp, PooledConnectionIsCloseOnExec) {
  // One kept-alive answer, then the connection stays open until the test ends.
  test_support::KeptAlivePeer peer;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  auto pool = std::make_shared<LoopbackPool>();
  const std::uint16_t port = peer.port();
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
}

}  // namespace
}  // namespace vorel::sidecar::detail
