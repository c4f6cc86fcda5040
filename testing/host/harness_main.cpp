// The program as built, plus two verbs that only this test build registers:
// "test:throw" throws its first argument as an exception message, and
// "test:echo" answers its arguments. They go through the same registration
// path (and crash boundary) as every verb of the program.
//
// VOREL_TEST_DUPLICATE_VERB names a verb registered a second time.
//
// For the sibling tests: "test:handoff" [handoffId, trackRef, siblingId,
// pendingMs?] records a hand-off as the hand-off code would (and, with
// pendingMs, a pending entry due that many milliseconds from now), and the
// pairing prompt answers from VOREL_TEST_PAIR_ANSWER ("approve", "decline";
// anything else: unanswered, as without a window).

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vorel/host/app.hpp"
#include "vorel/host/sibling_link.hpp"
#include "vorel/json/ecma.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

struct EnvPairPrompt final : vorel::server::PairPrompt {
  boost::asio::awaitable<std::optional<vorel::server::PairAnswer>> ask(
      vorel::server::PairRequest request, std::chrono::milliseconds wait) override {
    const char* v = std::getenv("VOREL_TEST_PAIR_ANSWER");
    std::string answer = v ? v : "";
    if (answer == "approve") co_return vorel::server::PairAnswer::Approve;
    if (answer == "decline") co_return vorel::server::PairAnswer::Decline;
    auto unanswered = std::make_shared<vorel::host::UnansweredPairPrompt>();
    auto task = unanswered->ask(std::move(request), wait);
    auto out = co_await std::move(task);
    co_return out;
  }
};

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring& wiring) {
  auto thrown =
      verbs.add("test:throw", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
        std::string message =
            args.empty() ? "test failure" : vorel::json::js_string_of_value(args[0]);
        throw std::runtime_error(message);
        co_return vorel::server::verb_ok();
      });
  if (!thrown) return thrown;
  auto tables = wiring.handoffs;
  auto handoff = verbs.add(
      "test:handoff", [tables](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
        if (args.size() < 3 || !args[0].is_string() || !args[1].is_string() ||
            !args[2].is_string()) {
          co_return vorel::server::verb_err("test:handoff needs id, ref and sibling");
        }
        auto now = tables->clock();
        {
          std::lock_guard lock(tables->records_mutex);
          tables->records[args[0].as_string()] = {args[1].as_string(), args[2].as_string(), now};
        }
        if (args.size() > 3 && args[3].kind() == vorel::json::Kind::U64) {
          std::lock_guard lock(tables->pending_mutex);
          tables->pending[args[0].as_string()] = {
              args[2].as_string(), "analysis.result",
              now + std::chrono::milliseconds(args[3].as_u64())};
        }
        co_return vorel::server::verb_ok();
      });
  if (!handoff) return handoff;
  // A verb the fixed groups already registered, named by the test: the
  // start must fail with the registry's refusal.
  if (const char* twice = std::getenv("VOREL_TEST_DUPLICATE_VERB"); twice && *twice) {
    auto again = verbs.add(twice, [](CallContext, Array) -> boost::asio::awaitable<VerbResult> {
      co_return vorel::server::verb_ok();
    });
    if (!again) return again;
  }
  return verbs.add("test:echo", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
    co_return vorel::server::verb_ok(vorel::json::Value(std::move(args)));
  });
}

}  // namespace

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs = register_test_verbs;
  options.core_hooks.pair_prompt = [] { return std::make_shared<EnvPairPrompt>(); };
  return vorel::host::process_main(argc, argv, options);
}
