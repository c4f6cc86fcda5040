#pragma once

// The Core's asynchronous runtime: one io_context run by N threads for async
// work, plus one thread pool for blocking work (files, processes, CPU-heavy
// analysis). Async code never blocks a runtime thread; it hands blocking work
// to the pool through spawn_blocking.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorel::runtime {

namespace asio = boost::asio;

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: the number of cores, at least 2
  std::size_t blocking_threads = 0;  // 0: 4 x the number of cores, at least 8
};

struct RuntimeError {
  std::string code;
  std::string message;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // True on one of this runtime's io threads.
  bool on_runtime_thread() const;

  // Stops the io threads and the pool and joins them. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace vorel::runtime
