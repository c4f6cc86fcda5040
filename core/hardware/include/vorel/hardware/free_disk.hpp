#pragma once

// Free space of the volume that holds a path, as the calling user may use it.
//
// Threading: blocking (a metadata read and a volume query); callers on the
// asynchronous runtime run it on the blocking pool. Thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorel::hardware {

// Bytes available to the calling user on the volume that holds `path`.
// Absent when the path's metadata cannot be read (a missing path gives absent
// even when its volume exists) or when the volume query fails.
std::optional<std::uint64_t> free_disk_bytes(std::string_view path);

}  // namespace vorel::hardware
