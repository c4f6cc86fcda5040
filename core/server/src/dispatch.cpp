#include "vorel/server/dispatch.hpp"
#include "vorel/storage/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <tuple>

namespace vorel::server {

namespace asio = boost::asio;

std::string no_handler_message(std::string_view channel) {
  return "No handler registered for '" + std::string(channel) + "'";
}

namespace {
// Target of the server's log events.
constexpr std::string_view kDispatchLogTarget = "vorel::server";

std::string describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The task owns the handler reference, the context and the arguments, so it
// runs to its end even when nobody waits for it any more.
asio::awaitable<std::tuple<std::exception_ptr, VerbResult>> spawn_call(
    asio::any_io_executor executor, VerbHandlerPtr handler, CallContext ctx, json::Array args) {
  auto task = [handler = std::move(handler), ctx = std::move(ctx),
               args = std::move(args)]() mutable -> asio::awaitable<VerbResult> {
    co_return co_await handler->call(std::move(ctx), std::move(args));
  };
  co_return co_await asio::co_spawn(executor, std::move(task), asio::as_tuple(asio::use_awaitable));
}
}  // namespace

asio::awaitable<DispatchOutcome> verb_registry_dispatch(asio::any_io_executor executor,
                                                        const VerbRegistry& registry,
                                                        CallContext ctx, json::Array args) {
  VerbHandlerPtr handler = registry.get(ctx.channel);
  if (!handler) co_return std::nullopt;
  std::string channel = ctx.channel;
  std::exception_ptr ep;
  VerbResult result;
  if (executor == co_await asio::this_coro::executor) {
    // The caller waits on this same executor anyway: a task of its own would
    // only add a spawn and a hand-back per call.
    try {
      result = co_await handler->call(std::move(ctx), std::move(args));
    } catch (...) {
      ep = std::current_exception();
    }
  } else {
    std::tie(ep, result) =
        co_await spawn_call(executor, std::move(handler), std::move(ctx), std::move(args));
  }
  if (ep) {
    std::string why = describe(ep);
    storage::log_error(kDispatchLogTarget, "ipc handler did not complete: " + why,
                       {{"channel", channel}});
    co_return verb_err("handler for '" + channel + "' did not complete");
  }
  co_return std::move(result);
}

}  // namespace vorel::server
