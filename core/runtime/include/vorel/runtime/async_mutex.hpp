#pragma once

// An async mutex: waiting for it suspends the coroutine instead of blocking a
// runtime thread. Waiters get the lock strictly in arrival order; unlocking
// hands it straight to the oldest waiter, so nobody can barge in between.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "vorel/runtime/detail/wait_queue.hpp"

namespace vorel::runtime {

namespace asio = boost::asio;

class AsyncMutex {
  struct State {
    std::mutex mutex;
    detail::WaitQueue waiters;
    bool locked = false;
  };

 public:
  // Holds the lock; releases it when destroyed (or on unlock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    void unlock() {
      if (!state_) return;
      detail::WaitQueue::Resume next;
      {
        std::lock_guard lock(state_->mutex);
        next = state_->waiters.pop_front();
        if (!next) state_->locked = false;  // else ownership passes to `next`
      }
      if (next) next({});
      state_.reset();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelling the wait (operation_aborted) leaves the
  // queue without taking the lock.
  asio::awaitable<Guard> lock() {
    auto state = state_;
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_await detail::park(state, [&] { return acquire(*state); });
    co_return Guard(state);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (!acquire(*state_)) return std::nullopt;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

 private:
  // Under state.mutex. Queued waiters come first even when the lock is free.
  static bool acquire(State& state) {
    if (state.locked || !state.waiters.empty()) return false;
    state.locked = true;
    return true;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel::runtime
