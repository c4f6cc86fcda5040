#pragma once

// serialized(op): runs `op` on a fresh strand of the caller's executor and
// answers its result (or rethrows its exception).
//
// Why: the awaitable operators (`a || b`, `a && b`) start each branch on the
// caller's executor and, once one branch decides the outcome, emit a
// cancellation signal straight into the others. Asio's per-operation
// cancellation is safe only when that emit and the cancelled branch's own
// completion never run at once. On the runtime's shared io_context, run by
// several threads, they can: a timer branch completing on one thread while
// the winner cancelled it from another crashed the Core's HTTP client under
// load. Wrapping the whole expression, `serialized(a || b)`, starts every
// branch on one strand, so the group's cancellation and the branches'
// completions take turns. A cancellation that reaches `op` from outside is
// dispatched onto that strand by co_spawn.
//
// Not needed on a single-threaded io_context (an io shard), which is a strand
// already. Threads: any runtime executor. Lifetime: `op` and what it refers
// to must outlive the co_await, as for any awaitable.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "vorel/runtime/deadline.hpp"

namespace vorel::runtime {

template <class T>
asio::awaitable<T> serialized(asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // race_entry keeps the completion from being lost when the spawned
  // coroutine is cancelled before it ever suspends (see deadline.hpp).
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, detail::race_entry(std::move(op)), asio::use_awaitable);
  } else {
    auto result =
        co_await asio::co_spawn(strand, detail::race_entry(std::move(op)), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace vorel::runtime
