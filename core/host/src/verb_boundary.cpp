/*
 * Puts a wrapper around each handler that goes through the registrar, so an exception that leaves
 * the handler is reported and the caller still gets an error reply.
 */
#include "vorel/host/verb_boundary.hpp"

#include "vorel/host/crash.hpp"

namespace vorel::host {

namespace {

class BoundaryHandler final : public server::VerbHandler {
 public:
  explicit BoundaryHandler(server::VerbHandlerPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<server::VerbResult> call(server::CallContext ctx,
                                                  json::Array args) const override {
    // Copied before ctx is moved into the inner call, because the error reply still needs the
    // name.
    std::string channel = ctx.channel;
    std::exception_ptr error;
    // This copy keeps the handler alive for the whole call, even if the wrapper is dropped
    // meanwhile.
    auto inner = inner_;
    try {
      co_return co_await inner->call(std::move(ctx), std::move(args));
    } catch (...) {
      error = std::current_exception();
    }
    report_task_exception(error);
    // Answered here rather than rethrown, so the raw payload is not logged
    // a second time unredacted.
    co_return server::verb_err("handler for '" + channel + "' did not complete");
  }

 private:
  server::VerbHandlerPtr inner_;
};

}  // namespace

server::VerbHandlerPtr with_crash_boundary(server::VerbHandlerPtr handler) {
  return std::make_shared<const BoundaryHandler>(std::move(handler));
}

std::expected<void, std::string> VerbRegistrar::add(std::string_view name,
                                                    server::VerbHandlerPtr handler) {
  auto r = registry_.register_verb(name, with_crash_boundary(std::move(handler)));
  if (!r) return std::unexpected(server::verb_registry_error_text(r.error()));
  // Noted after the registry has accepted the verb, so a refused duplicate does not enter the
  // list.
  if (accepted_) accepted_->emplace_back(name);
  return {};
}

}  // namespace vorel::host
