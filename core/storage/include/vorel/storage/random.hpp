#pragma once

// Random bytes and identifiers from the system's cryptographic generator.
// Safe to call from any thread; nothing is kept per thread.

#include <cstddef>
#include <string>

namespace vorel::storage {

// `n` random bytes.
std::string random_bytes(std::size_t n);

// A random version-4 UUID (RFC 4122) in its 36-character lower-case form.
std::string random_uuid_v4();

}  // namespace vorel::storage
