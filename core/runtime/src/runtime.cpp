#include "vorel/runtime/runtime.hpp"

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/task_failure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace vorel::runtime {

namespace {

std::size_t cores() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t worker_count(const RuntimeOptions& o) {
  return o.worker_threads ? o.worker_threads : std::max<std::size_t>(2, cores());
}

std::size_t blocking_count(const RuntimeOptions& o) {
  return o.blocking_threads ? o.blocking_threads : std::max<std::size_t>(8, 4 * cores());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : worker_count_(worker_count(options)),
      blocking_count_(blocking_count(options)),
      io_(static_cast<int>(worker_count_)),
      work_(std::in_place, io_.get_executor()) {
  std::size_t shard_count = options.io_shards ? options.io_shards : worker_count_;
  for (std::size_t i = 0; i < shard_count; ++i) {
    shards_.push_back(std::make_unique<Context>(1));
    shard_work_.emplace_back(shards_.back()->get_executor());
  }
  // A handler that throws must not take a thread down with it: the
  // io_context stays usable after run() propagates an exception.
  auto run = [](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        report_task_failure(std::current_exception());
      }
    }
  };
  threads_.reserve(worker_count_ + shard_count);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this, run] { run(io_); });
  for (auto& shard : shards_) threads_.emplace_back([run, io = shard.get()] { run(*io); });
}

Runtime::~Runtime() {
  shutdown();
  join_all();
  io_.drop_handlers();
  for (auto& shard : shards_) shard->drop_handlers();
}

asio::thread_pool& Runtime::blocking_pool() {
  if (auto* pool = blocking_made_.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(blocking_mutex_);
  if (!blocking_) {
    blocking_ = std::make_unique<asio::thread_pool>(blocking_count_);
    // Made after the shutdown began: stopped like the rest, so work posted
    // to it is dropped.
    if (stopped()) blocking_->stop();
    blocking_made_.store(blocking_.get(), std::memory_order_release);
  }
  return *blocking_;
}

bool Runtime::on_runtime_thread() const {
  if (const_cast<Context&>(io_).get_executor().running_in_this_thread()) return true;
  for (const auto& shard : shards_) {
    if (shard->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

void Runtime::shutdown() {
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
    work_.reset();
    io_.stop();
    shard_work_.clear();
    for (auto& shard : shards_) shard->stop();
    std::lock_guard lock(blocking_mutex_);
    if (blocking_) blocking_->stop();
  }
  if (on_runtime_thread()) return;  // joining ourselves would dead-lock
  join_all();
}

void Runtime::join_all() {
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  // A pool thread may still finish the job it is running; wait for it so no
  // job outlives the runtime it was given.
  auto* pool = blocking_made_.load(std::memory_order_acquire);
  if (pool && !pool->get_executor().running_in_this_thread()) pool->join();
}

}  // namespace vorel::runtime

namespace vorel::runtime::detail {

RuntimeError block_on_runtime_thread_error() {
  return {"block_on_runtime_thread",
          "block_on was called on one of the runtime's own threads; waiting there could "
          "dead-lock the runtime. Await the operation with co_await instead."};
}

RuntimeError runtime_stopped_error() {
  return {"runtime_stopped", "the runtime was shut down before the operation finished"};
}

}  // namespace vorel::runtime::detail

namespace vorel::runtime::detail {

RuntimeError timeout_error(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return {"timeout",
          "the operation did not finish within " + std::to_string(ms < 0 ? 0 : ms) + " ms"};
}

}  // namespace vorel::runtime::detail
