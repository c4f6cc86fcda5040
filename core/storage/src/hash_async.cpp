/*
 * Runs the file hashing of hash.cpp on the blocking pool for coroutines.
 */
#include "vorel/storage/hash_async.hpp"

#include <limits>

#include "vorel/runtime/blocking.hpp"

namespace vorel::storage {

boost::asio::awaitable<std::expected<FileDigest, FileHashError>> sha256_file_limited(
    runtime::Runtime& rt, std::filesystem::path path, std::uint64_t max_bytes) {
  co_return co_await runtime::spawn_blocking(
      rt, [&] { return sha256_file_limited_blocking(path, max_bytes); });
}

boost::asio::awaitable<std::expected<FileDigest, FileHashError>> sha256_file_async(
    runtime::Runtime& rt, std::filesystem::path path) {
  // No 64-bit count exceeds this limit, so the file is never refused as too large.
  return sha256_file_limited(rt, std::move(path), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace vorel::storage
