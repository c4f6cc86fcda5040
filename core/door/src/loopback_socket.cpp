/*
 * Small wrappers over Linux socket calls for stream sockets: descriptors are opened close-on-exec,
 * failures are read from errno, and tuning is best effort, its results discarded.
 */
#include "vorel/door/loopback_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorel::door {

int open_stream_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int accept_stream_socket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

namespace detail {

// Call it right after the failing call, before anything else can overwrite errno.
boost::system::error_code last_system_error() {
  return {errno, boost::system::system_category()};
}

void close_descriptor(int fd) {
  ::close(fd);
}

}  // namespace detail

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void tune_loopback_socket(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The name goes in without its terminating zero.
  static constexpr char kReno[] = "reno";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
}

}  // namespace vorel::door
