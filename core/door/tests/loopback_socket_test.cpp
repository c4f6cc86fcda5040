#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "vorel/door/loopback_socket.hpp"

namespace {

// A connected loopback TCP pair: the client's descriptor and the server's.
struct Pair {
  int listener = -1, client = -1, server = -1;
  Pair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // The port was left at zero, so bind picked a free one; this reads it back for connect.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog lets connect finish before accept is called, so one thread can play both
    // ends.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept(listener, nullptr, nullptr);
  }
  ~Pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

std::string congestion_control(int fd) {
  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
  // strnlen stops at the returned length, so a name without a closing zero is not overrun.
  return std::string(name, strnlen(name, len));
}

int no_delay(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

}  // namespace

TEST(LoopbackSocket, RenoAndNoDelayOnBothEnds) {
  Pair p;
  ASSERT_GE(p.server, 0);
  for (int fd : {p.client, p.server}) {
    vorel::door::tune_loopback_socket(fd);
    EXPECT_EQ(congestion_control(fd), "reno");
    EXPECT_NE(no_delay(fd), 0);
  }
  // The connection still carries bytes after the change.
  ASSERT_EQ(::write(p.client, "ping", 4), 4);
  char got[4];
  ASSERT_EQ(::read(p.server, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
}
