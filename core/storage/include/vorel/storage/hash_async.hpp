#pragma once

// Awaitable file digests: the reading and hashing run on the runtime's
// blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "vorel/storage/hash.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::storage {

boost::asio::awaitable<std::expected<FileDigest, FileHashError>> sha256_file_limited(
    runtime::Runtime& rt, std::filesystem::path path, std::uint64_t max_bytes);

// No limit (the largest 64-bit value).
boost::asio::awaitable<std::expected<FileDigest, FileHashError>> sha256_file_async(
    runtime::Runtime& rt, std::filesystem::path path);

}  // namespace vorel::storage
