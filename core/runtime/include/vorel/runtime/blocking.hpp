#pragma once

// spawn_blocking: the one way async code runs blocking work (file and process
// I/O, CPU-heavy analysis). The job runs on the runtime's blocking pool; the
// awaiting coroutine resumes on its own executor afterwards, never on a pool
// thread.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "vorel/runtime/runtime.hpp"

namespace vorel::runtime {

namespace detail {

// Posts `job` to the pool; once it has run, completes `handler` with the
// job's exception (if any) on the handler's own executor.
struct BlockingInitiation {
  Runtime* runtime;

  template <class Handler, class Job>
  void operator()(Handler handler, Job job) const {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(runtime->blocking_pool(),
               [job = std::move(job), handler = std::move(handler), home]() mutable {
                 std::exception_ptr error;
                 try {
                   job();
                 } catch (...) {
                   error = std::current_exception();
                 }
                 asio::post(home, [handler = std::move(handler), error]() mutable {
                   std::move(handler)(error);
                 });
               });
  }
};

}  // namespace detail

// Runs `f` on the blocking pool and returns its result to the awaiting
// coroutine; an exception thrown by `f` is rethrown in the awaiter. `f` may
// refer to the awaiting coroutine's locals: the coroutine stays suspended
// until `f` has finished. The job cannot be interrupted, so cancelling the
// awaiter takes effect only when `f` returns.
template <class F>
requires std::invocable<F&> asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(Runtime& rt,
                                                                                     F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        detail::BlockingInitiation{&rt}, asio::use_awaitable, [fp = &f] { std::invoke(*fp); });
  } else {
    std::optional<R> result;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        detail::BlockingInitiation{&rt}, asio::use_awaitable,
        [fp = &f, rp = &result] { rp->emplace(std::invoke(*fp)); });
    co_return std::move(*result);
  }
}

}  // namespace vorel::runtime
