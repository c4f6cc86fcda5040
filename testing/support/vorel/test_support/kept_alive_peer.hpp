#pragma once

// A loopback HTTP peer for tests of what a client keeps open: it takes one
// connection, reads one request head, answers "200 OK" with the body "ok"
// and a length (so the client may keep the connection for another request),
// and holds the connection until the client closes it.
//
// Threading: serves on a thread of its own. Lifetime: the destructor shuts
// the listener and the connection down, so it ends even when no client came
// or the client still holds the connection.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorel::test_support {

class KeptAlivePeer {
 public:
  KeptAlivePeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("KeptAlivePeer: no loopback listener");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeptAlivePeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (const int c = connection_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    // Closed only here, after the thread: a descriptor shut down above is
    // never one that was closed and handed out again meanwhile.
    if (const int c = connection_.load(); c >= 0) ::close(c);
    ::close(listener_);
  }
  KeptAlivePeer(const KeptAlivePeer&) = delete;
  KeptAlivePeer& operator=(const KeptAlivePeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    connection_.store(c);
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::write(c, answer.data(), answer.size());
    while (::read(c, buf, sizeof buf) > 0) {
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

}  // namespace vorel::test_support
