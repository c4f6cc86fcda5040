#pragma once

// TCP sockets of the Core and the window's media proxy: how they are made,
// and how those whose both ends are on this machine are tuned.
//
// Every such socket is close-on-exec from the moment it exists (Asio opens
// and accepts without SOCK_CLOEXEC): the web engine starts its processes
// with the window's descriptors left open, and a listener or connection it
// inherited would outlive the program and keep its port.
//
// Loopback has no congestion to control, yet the system's congestion
// control may pace the sends: BBR, the default on some systems, holds
// segments back on timers, which delayed every large answer (a media range)
// while its reader waited. Such a socket uses Reno, which every kernel
// allows to every user and which sends at once, and sends small writes
// without waiting for the peer's delayed acknowledgement.
//
// Any thread; the caller owns the descriptors.

#include <boost/system/error_code.hpp>

namespace vorel::door {

// A stream socket of the address family (AF_INET, AF_INET6), close-on-exec;
// -1 with errno set when the system refuses.
int open_stream_socket(int family);
// The next connection waiting on a listener, close-on-exec; -1 with errno
// set (EAGAIN on a non-blocking listener with nobody waiting).
int accept_stream_socket(int listener);

namespace detail {
boost::system::error_code last_system_error();
void close_descriptor(int fd);
}  // namespace detail

// Gives a descriptor from open_stream_socket or accept_stream_socket to an
// Asio socket or acceptor: `fd` < 0 gives errno's error (read before
// anything else), and a descriptor Asio refuses is closed.
//
//   ec = hand_to_asio(acceptor, ep.protocol(), open_stream_socket(ep.protocol().family()));
template <class Socket, class Protocol>
boost::system::error_code hand_to_asio(Socket& socket, const Protocol& protocol, int fd) {
  if (fd < 0) return detail::last_system_error();
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) detail::close_descriptor(fd);
  return ec;
}

// Whether a read on the descriptor would not wait, without taking
// anything: bytes or an end on a socket, a connection in a listener's queue.
bool readable_now(int fd);

// Reno and no delay, for a loopback socket. Best effort: a setting the
// kernel refuses leaves the socket as it was.
void tune_loopback_socket(int fd);

}  // namespace vorel::door
