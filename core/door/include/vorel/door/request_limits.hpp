#pragma once

// How much of a request the loopback listeners read at a time and at most
// for its head: the Core's request reader and the media proxy read alike,
// and the door judges a connection's first bytes by one such read.
//
// Constants only: any thread, no lifetime.

#include <cstddef>

namespace vorel::door {

inline constexpr std::size_t kRequestHeaderLimit = 64 * 1024;
inline constexpr std::size_t kRequestReadSize = 16 * 1024;

}  // namespace vorel::door
