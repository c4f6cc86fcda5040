#pragma once

// The Core's asynchronous runtime: one io_context run by N threads for async
// work, plus one thread pool for blocking work (files, processes, CPU-heavy
// analysis), plus N single-threaded io_context shards for work that is many
// small independent streams (the server's connections): a shared io_context
// hands every completion between threads under one lock and stops scaling
// past a thread or two. Async code never blocks a runtime thread; it hands blocking work
// to the pool through spawn_blocking (blocking.hpp).
//
// Alongside: block_on.hpp (synchronous callers), async_mutex.hpp (FIFO async
// mutex), watch.hpp (latest-value signal), async_once.hpp (retryable run-once
// initializer), once_cell.hpp (write-once cell) and deadline.hpp (time limit
// with cancellation). Coroutines parked on those primitives are destroyed
// with the io_context of the executor they wait on, like its own handlers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorel::runtime {

namespace asio = boost::asio;

// The CPUs the process may keep busy: those of the affinity mask, fewer
// when a cgroup CPU quota is set (rounded up). At least 1.
std::size_t usable_cpu_count();

// The CPU quota of the cgroups named in `self_cgroup` (the text of
// /proc/self/cgroup), read beneath `cgroup_root` (version 2's cpu.max up the
// tree, or version 1's cpu.cfs_quota_us over cpu.cfs_period_us), in CPUs;
// nothing when none is set.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& cgroup_root,
                                       std::string_view self_cgroup);

// Hands memory the allocator holds free back to the system: after a burst
// of load its arenas keep what was freed for reuse, which can be hundreds
// of MB until their decay gives it back. Blocking (up to tens of ms on a
// large heap): call it on the blocking pool, once load has ended.
void release_free_memory();

// Counts of "cores" below are usable_cpu_count().
struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: the number of cores, at least 2
  std::size_t blocking_threads = 0;  // 0: 4 x the number of cores, at least 8
  std::size_t io_shards = 0;         // 0: as many as worker threads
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
  // Made on first use: a start that needs no blocking work before it answers
  // does not wait for its threads. Any thread.
  asio::thread_pool& blocking_pool();
  // Shard `i % io_shard_count()`: an io_context run by one thread of its own.
  asio::io_context& io_shard(std::size_t i) { return *shards_[i % shards_.size()]; }
  std::size_t io_shard_count() const { return shards_.size(); }

  std::size_t worker_threads() const { return worker_count_; }
  std::size_t blocking_threads() const { return blocking_count_; }

  // True on one of this runtime's io threads or shard threads (including
  // inside a strand of their io_contexts).
  bool on_runtime_thread() const;

  // True once shutdown() has begun.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Stops the io threads and the pool and joins them. Idempotent. Work still
  // queued is dropped; suspended coroutines are destroyed with the io_context.
  // Called from one of the runtime's own threads it only stops them; the
  // joining then happens in the destructor.
  void shutdown();

 private:
  void join_all();

  // An io_context whose pending handlers can be destroyed ahead of its
  // destruction. Handlers of one context hold objects of another (a
  // connection accepted on the main context lives on a shard; a shard's
  // connection keeps the acceptor alive), so every context drops its
  // handlers before any of them destroys its services.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void drop_handlers() { shutdown(); }
  };

  std::size_t worker_count_ = 0;
  std::size_t blocking_count_ = 0;
  Context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Context>> shards_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> shard_work_;
  std::mutex blocking_mutex_;  // guards the making of the pool
  std::unique_ptr<asio::thread_pool> blocking_;
  std::atomic<asio::thread_pool*> blocking_made_ = nullptr;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_ = false;
  std::mutex join_mutex_;
};

}  // namespace vorel::runtime
