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

namespace vorel::server {

// A stream socket of the address family (AF_INET, AF_INET6), close-on-exec;
// -1 with errno set when the system refuses.
int open_stream_socket(int family);
// The next connection waiting on a listener, close-on-exec; -1 with errno
// set (EAGAIN on a non-blocking listener with nobody waiting).
int accept_stream_socket(int listener);

// Reno and no delay, for a loopback socket. Best effort: a setting the
// kernel refuses leaves the socket as it was.
void tune_loopback_socket(int fd);

}  // namespace vorel::server
