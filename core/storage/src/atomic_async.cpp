/*
 * Runs the blocking atomic save on the runtime's blocking pool, so the awaiting thread is not held
 * through writes and flushes.
 */
#include "vorel/storage/atomic_async.hpp"

#include "vorel/runtime/blocking.hpp"

namespace vorel::storage {

boost::asio::awaitable<std::expected<void, IoError>> write_file_atomic(runtime::Runtime& rt,
                                                                       std::filesystem::path target,
                                                                       std::string bytes,
                                                                       AtomicWriteOptions options) {
  // The lambda borrows the by-value parameters, which live in this coroutine's frame while it is
  // suspended.
  co_return co_await runtime::spawn_blocking(
      rt, [&] { return write_file_atomic_blocking(target, bytes, options); });
}

}  // namespace vorel::storage
