#pragma once

// The documents of the atomic-write crash test, shared by the test and its
// writer program: one per sequence number, its payload length derived from
// the number so that a reader can tell a complete document from a torn one.

#include <string>

namespace vorel::storage::crashtest {

inline std::string document(long seq) {
  return "{\"seq\": " + std::to_string(seq) + ", \"payload\": \"" +
         std::string(1000 + seq % 7919, 'p') + "\", \"tail\": \"end\"}";
}

}  // namespace vorel::storage::crashtest
