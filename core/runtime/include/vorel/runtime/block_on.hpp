#pragma once

// block_on: the bridge for synchronous callers (start-up code, tests, the
// desktop host) into async code running on the runtime.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <optional>
#include <type_traits>

#include "vorel/runtime/runtime.hpp"

namespace vorel::runtime {

namespace detail {

RuntimeError block_on_runtime_thread_error();
RuntimeError runtime_stopped_error();

// co_spawn hands a default-constructed T to its handler when the coroutine
// throws; wrapping in optional keeps T free of that requirement.
template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Waits for `future`; false when the runtime stopped first, since no
// thread is left to finish the operation then.
template <class Future>
bool wait_unless_stopped(Runtime& rt, Future& future) {
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (rt.stopped()) return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  return true;
}

}  // namespace detail

// Runs `op` on the runtime and waits for it. Refuses with
// "block_on_runtime_thread" on one of the runtime's own threads, where
// waiting could starve the very threads `op` needs. An exception thrown by
// `op` is rethrown here. Returns "runtime_stopped" when the runtime is (or
// gets) shut down before `op` has finished.
template <class T>
std::expected<T, RuntimeError> block_on(Runtime& rt, asio::awaitable<T> op) {
  if (rt.on_runtime_thread()) return std::unexpected(detail::block_on_runtime_thread_error());
  if (rt.stopped()) return std::unexpected(detail::runtime_stopped_error());
  try {
    if constexpr (std::is_void_v<T>) {
      std::promise<void> promise;
      auto future = promise.get_future();
      asio::co_spawn(rt.executor(), std::move(op),
                     [promise = std::move(promise)](std::exception_ptr error) mutable {
                       if (error)
                         promise.set_exception(error);
                       else
                         promise.set_value();
                     });
      if (!detail::wait_unless_stopped(rt, future))
        return std::unexpected(detail::runtime_stopped_error());
      future.get();
      return {};
    } else {
      std::promise<T> promise;
      auto future = promise.get_future();
      asio::co_spawn(
          rt.executor(), detail::wrap_optional(std::move(op)),
          [promise = std::move(promise)](std::exception_ptr error, std::optional<T> value) mutable {
            if (error)
              promise.set_exception(error);
            else
              promise.set_value(std::move(*value));
          });
      if (!detail::wait_unless_stopped(rt, future))
        return std::unexpected(detail::runtime_stopped_error());
      return future.get();
    }
  } catch (const std::future_error& e) {
    // The runtime dropped the operation without finishing it.
    if (e.code() == std::future_errc::broken_promise)
      return std::unexpected(detail::runtime_stopped_error());
    throw;
  }
}

}  // namespace vorel::runtime
