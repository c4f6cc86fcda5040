#pragma once

// A watch value: the latest value of something plus a way to wait until it
// changes (the server's stop signal, a status that clients follow). Waiters
// see the newest value, not every intermediate one.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "vorel/runtime/detail/wait_queue.hpp"

namespace vorel::runtime {

namespace asio = boost::asio;

template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    detail::WaitQueue waiters;
    T value;
    std::uint64_t version = 0;
  };

 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores `value` and wakes every waiter, even when the value is unchanged.
  void set(T value) {
    std::vector<detail::WaitQueue::Resume> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    detail::resume_all(std::move(woken));
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Bumped by every set(); pass it to changed() to wait for the next one.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  // Waits until the value was set after `seen_version`; returns the newest
  // value. Returns at once when that already happened.
  asio::awaitable<T> changed(std::uint64_t seen_version) {
    auto state = state_;
    co_await detail::park(state, [&] { return state->version != seen_version; });
    std::lock_guard lock(state->mutex);
    co_return state->value;
  }

  // Waits until `pred(value)` holds (checking the current value first) and
  // returns that value.
  template <class Pred>
  asio::awaitable<T> wait_until(Pred pred) {
    auto [value, version] = snapshot();
    while (!pred(std::as_const(value))) {
      co_await changed(version);
      std::tie(value, version) = snapshot();
    }
    co_return value;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorel::runtime
