#pragma once

// A run-once async initializer that can be retried: concurrent callers share
// one run of the initializer; a success is kept for good, a failure is handed
// to everyone who shared that run and the next caller starts a fresh run.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vorel/runtime/detail/wait_queue.hpp"

namespace vorel::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

template <class T>
bool init_succeeded(const T& result) {
  if constexpr (IsExpected<T>::value)
    return result.has_value();
  else
    return true;
}

}  // namespace detail

// `T` is the initializer's result; when it is a std::expected, an unexpected
// result counts as a failure (kept for nobody, shared with the run's waiters).
// An exception from the initializer is a failure too and is rethrown in every
// caller that shared the run, except when the run was abandoned because its
// own caller was cancelled: then a waiting caller starts a new run.
template <class T>
class AsyncOnce {
  struct Attempt {
    bool done = false;
    bool abandoned = false;
    std::optional<T> result;
    std::exception_ptr error;
  };

  struct State {
    std::mutex mutex;
    detail::WaitQueue waiters;
    std::optional<T> value;
    std::shared_ptr<Attempt> running;
  };

  struct RunSettler {
    std::shared_ptr<State> state;
    std::shared_ptr<Attempt> attempt;
    bool settled = false;

    RunSettler(std::shared_ptr<State> s, std::shared_ptr<Attempt> a)
        : state(std::move(s)), attempt(std::move(a)) {}
    RunSettler(const RunSettler&) = delete;
    RunSettler& operator=(const RunSettler&) = delete;

    void settle(const std::optional<T>& result, std::exception_ptr error, bool abandoned) {
      std::vector<detail::WaitQueue::Resume> woken;
      {
        std::lock_guard lock(state->mutex);
        if (result && detail::init_succeeded(*result)) state->value = result;
        attempt->done = true;
        attempt->abandoned = abandoned;
        attempt->result = result;
        attempt->error = error;
        state->running.reset();
        woken = state->waiters.take_all();
      }
      settled = true;
      detail::resume_all(std::move(woken));
    }

    ~RunSettler() {
      if (!settled) settle(std::nullopt, nullptr, true);
    }
  };

 public:
  AsyncOnce() = default;
  AsyncOnce(const AsyncOnce&) = delete;
  AsyncOnce& operator=(const AsyncOnce&) = delete;

  // Returns the stored value, or runs `init()` (an awaitable<T>) when no run
  // has succeeded yet and none is under way, or waits for the run under way.
  template <class Init>
  asio::awaitable<T> get_or_init(Init init) {
    auto state = state_;
    for (;;) {
      std::shared_ptr<Attempt> attempt;
      bool run = false;
      {
        std::lock_guard lock(state->mutex);
        if (state->value) co_return *state->value;
        if (!state->running) {
          state->running = std::make_shared<Attempt>();
          run = true;
        }
        attempt = state->running;
      }

      if (run) {
        // Settles the attempt however the run ends, including when this
        // coroutine is destroyed mid-run (runtime shutdown): the waiters then
        // see an abandoned run instead of waiting for good.
        RunSettler settler{state, attempt};
        std::optional<T> result;
        std::exception_ptr error;
        try {
          result.emplace(co_await init());
        } catch (...) {
          error = std::current_exception();
        }
        bool abandoned = false;
        if (error) {
          auto cs = co_await asio::this_coro::cancellation_state;
          abandoned = cs.cancelled() != asio::cancellation_type::none;
        }
        settler.settle(result, error, abandoned);
        if (error) std::rethrow_exception(error);
        co_return std::move(*result);
      }

      co_await detail::park(state, [&] { return attempt->done; });
      if (attempt->abandoned) continue;
      if (attempt->error) std::rethrow_exception(attempt->error);
      co_return *attempt->result;
    }
  }

  bool initialized() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  std::optional<T> get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel::runtime
