/*
 * Opens, accepts and tunes stream sockets. Close-on-exec is set in the creating call itself,
 * leaving no gap in which another thread's fork and exec could inherit the descriptor.
 */
#include "vorel/server/loopback_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vorel::server {

int open_stream_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int accept_stream_socket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Best effort: results are ignored, so a kernel without "reno" leaves the socket usable.
void tune_loopback_socket(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  static constexpr char kReno[] = "reno";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
}

}  // namespace vorel::server
