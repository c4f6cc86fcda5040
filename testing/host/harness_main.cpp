// The program as built, plus two verbs that only this test build registers:
// "test:throw" throws its first argument as an exception message, and
// "test:echo" answers its arguments. They go through the same registration
// path (and crash boundary) as every verb of the program.

#include <stdexcept>

#include "vorel/host/app.hpp"
#include "vorel/json/ecma.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring&) {
  auto thrown =
      verbs.add("test:throw", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
        std::string message =
            args.empty() ? "test failure" : vorel::json::js_string_of_value(args[0]);
        throw std::runtime_error(message);
        co_return vorel::server::verb_ok();
      });
  if (!thrown) return thrown;
  return verbs.add("test:echo", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
    co_return vorel::server::verb_ok(vorel::json::Value(std::move(args)));
  });
}

}  // namespace

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs = register_test_verbs;
  return vorel::host::process_main(argc, argv, options);
}
