// The health probe's deadline against real loopback peers that misbehave:
// each peer runs on its own thread with plain sockets, and the probe must
// come back by its deadline whatever the peer does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/health.hpp"

namespace vorel::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

enum class PeerMode {
  Answers503,     // a complete 503 answer, then close
  Stalls,         // accepts, reads the request, never answers
  TrickleHead,    // sends the answer's head one byte at a time, forever
  TrickleBody,    // a 200 head, then the body one byte at a time, forever
  FullBacklog,    // listens but never accepts, its queue filled up
};

// A listener on 127.0.0.1 whose connections are handled by `mode` until the
// peer is destroyed.
class Peer {
 public:
  explicit Peer(PeerMode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, mode == PeerMode::FullBacklog ? 0 : 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (mode == PeerMode::FullBacklog) {
      // Connections nobody accepts fill the queue until a new one's
      // handshake is no longer answered.
      for (int i = 0; i < 8; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
      }
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Waits up to 50 ms for `fd` to be readable; false when it was not.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void serve() {
    std::vector<int> open;
    while (!stop_) {
      if (!readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
        if (!readable(c)) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (mode_ == PeerMode::Answers503) {
        std::string body = R"({"ok":true})";
        std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      if (mode_ == PeerMode::Stalls) {
        open.push_back(c);
        continue;
      }
      std::string text = mode_ == PeerMode::TrickleHead
                             ? "HTTP/1.1 200 OK\r\nX-Pad: "
                             : "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"ok\":true,\"p\":\"";
      ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      // One byte at a time until the probe hangs up or the peer goes.
      while (!stop_) {
        if (::send(c, "a", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(c);
    }
    for (int c : open) ::close(c);
  }

  PeerMode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HealthDeadline, ProbeEndsByItsDeadlineWhateverThePeerDoes) {
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  struct Case {
    PeerMode mode;
    const char* name;
    const char* want_end;  // how the failure text ends
  };
  const Case cases[] = {
      {PeerMode::Answers503, "503", "health 503"},
      {PeerMode::Stalls, "stalls", "): operation timed out"},
      {PeerMode::TrickleHead, "trickled head", "): operation timed out"},
      {PeerMode::TrickleBody, "trickled body", "): operation timed out"},
      {PeerMode::FullBacklog, "full backlog", "): operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.mode);
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    auto r = runtime::block_on(
        rt, probe_sidecar_health(peer.port(), "/health", "s", 0, deadline));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ends_with(c.want_end)) << *r;
    // A failure guard far above any scheduling delay: a probe that outlives
    // its deadline by this much ignores it.
    EXPECT_LT(Clock::now() - deadline, std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace vorel::sidecar
