#pragma once

// A write-once cell: the first set() wins and wakes everybody waiting in
// get(); later sets are refused and leave the value alone.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorel/runtime/detail/wait_queue.hpp"

namespace vorel::runtime {

namespace asio = boost::asio;

template <class T>
class OnceCell {
  struct State {
    std::mutex mutex;
    detail::WaitQueue waiters;
    std::optional<T> value;
  };

 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // False (and `value` dropped) when the cell already holds a value.
  bool set(T value) {
    std::vector<detail::WaitQueue::Resume> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      woken = state_->waiters.take_all();
    }
    detail::resume_all(std::move(woken));
    return true;
  }

  bool has_value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  std::optional<T> try_get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until the cell is set and returns a copy of its value.
  asio::awaitable<T> get() {
    auto state = state_;
    co_await detail::park(state, [&] { return state->value.has_value(); });
    std::lock_guard lock(state->mutex);
    co_return *state->value;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel::runtime
