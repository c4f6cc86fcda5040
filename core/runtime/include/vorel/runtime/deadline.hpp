#pragma once

// A deadline race: run an awaitable with a time limit. When the time runs out
// the operation is cancelled through its cancellation slot and the caller
// gets a "timeout" error. The race waits until the cancelled operation has
// actually finished, so it never leaves work behind that still refers to the
// caller's frame; an operation that ignores cancellation therefore delays the
// timeout until it ends on its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>

#include "vorel/runtime/runtime.hpp"

namespace vorel::runtime {

namespace asio = boost::asio;

namespace detail {

RuntimeError timeout_error(std::chrono::steady_clock::duration limit);

// Leaves a co_spawned coroutine in a state where its completion reaches the
// spawner even after cancellation: Boost 1.81's co_spawn re-enters the
// executor with a co_await that throws on a cancelled coroutine that never
// suspended, losing the completion (and the whole race) to an exception that
// escapes into io_context::run.
inline asio::awaitable<void> settle_after_cancellation() {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class T>
asio::awaitable<std::optional<T>> race_entry(asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr error;
  try {
    result.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  co_await settle_after_cancellation();
  if (error) std::rethrow_exception(error);
  co_return result;
}

inline asio::awaitable<void> race_entry(asio::awaitable<void> op) {
  std::exception_ptr error;
  try {
    co_await std::move(op);
  } catch (...) {
    error = std::current_exception();
  }
  co_await settle_after_cancellation();
  if (error) std::rethrow_exception(error);
}

template <class T>
asio::awaitable<std::expected<T, RuntimeError>> race(asio::awaitable<T> op,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::steady_clock::duration limit) {
  // The operation and the timer share one strand, so cancelling the loser
  // never runs concurrently with the loser itself on a multi-threaded
  // io_context. Entering the strand first makes co_spawn start the operation
  // inline, before anything can cancel it (see settle_after_cancellation).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  asio::steady_timer timer(strand, deadline);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, detail::race_entry(std::move(op)), asio::deferred),
      timer.async_wait(asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) co_return std::unexpected(detail::timeout_error(limit));
    if (op_error) std::rethrow_exception(op_error);
    co_return std::expected<void, RuntimeError>{};
  } else {
    auto [order, op_error, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) co_return std::unexpected(detail::timeout_error(limit));
    if (op_error) std::rethrow_exception(op_error);
    co_return std::expected<T, RuntimeError>(std::move(*value));
  }
}

}  // namespace detail

// Runs `op` until `deadline`. The operation's result (or exception) when it
// finishes first; "timeout" when the deadline passes first.
template <class T>
asio::awaitable<std::expected<T, RuntimeError>> with_deadline(
    asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  return detail::race(std::move(op), deadline, deadline - std::chrono::steady_clock::now());
}

// Runs `op` for at most `limit`, counted from this call.
template <class T>
asio::awaitable<std::expected<T, RuntimeError>> with_timeout(
    asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  return detail::race(std::move(op), std::chrono::steady_clock::now() + limit, limit);
}

}  // namespace vorel::runtime
