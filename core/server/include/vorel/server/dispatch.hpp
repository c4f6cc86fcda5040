#pragma once

// Running one verb call: look the name up, run the handler (inline on the
// caller's executor, else as a task of its own), and turn a handler that
// throws into a failure reply.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "vorel/json/value.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::server {

// Empty when no verb of that name is registered (the caller picks the reply;
// the loopback route answers 404 "No handler registered for '<channel>'").
using DispatchOutcome = std::optional<VerbResult>;

// Runs the handler on `executor` and awaits it: inline when `executor` is the
// caller's own, else as a task of its own there. A handler that
// throws (in its call or its coroutine) is logged as "ipc handler did not
// complete: <what>" and answered "handler for '<channel>' did not complete".
// If the awaiting side of a spawned task goes away, the task still runs to its
// end.
boost::asio::awaitable<DispatchOutcome> verb_registry_dispatch(
    boost::asio::any_io_executor executor, const VerbRegistry& registry, CallContext ctx,
    json::Array args);

std::string no_handler_message(std::string_view channel);

}  // namespace vorel::server
