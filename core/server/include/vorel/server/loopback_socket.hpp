#pragma once

// Settings for a TCP socket whose both ends are on this machine (the Core's
// loopback server and the window's media proxy).
//
// Loopback has no congestion to control, yet the system's congestion
// control may pace the sends: BBR, the default on some systems, holds
// segments back on timers, which delayed every large answer (a media range)
// while its reader waited. Such a socket uses Reno, which every kernel
// allows to every user and which sends at once, and sends small writes
// without waiting for the peer's delayed acknowledgement.
//
// Best effort: a setting the kernel refuses leaves the socket as it was.
// Any thread; the caller owns the descriptor.

namespace vorel::server {

void tune_loopback_socket(int fd);

}  // namespace vorel::server
