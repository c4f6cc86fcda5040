#pragma once

// The awaitable form of the atomic write, for stores on the async runtime:
// every file-system step runs on the runtime's blocking pool.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

#include "vorel/storage/atomic.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::storage {

boost::asio::awaitable<std::expected<void, IoError>> write_file_atomic(runtime::Runtime& rt,
                                                                       std::filesystem::path target,
                                                                       std::string bytes,
                                                                       AtomicWriteOptions options);

}  // namespace vorel::storage
