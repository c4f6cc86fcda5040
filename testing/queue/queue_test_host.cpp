// The program as built, with the test engine provider in place of the
// no-engine one (takes end "done" by themselves after VOREL_TEST_TAKE_MS
// milliseconds, 3000 by default; an engine cancel answers after
// VOREL_TEST_CANCEL_DELAY_MS), and two verbs only this build has:
// "test:begin-engine-change" takes an engine-change guard and keeps it,
// "test:end-engine-change" drops it.

#include <cstdlib>
#include <mutex>
#include <optional>

#include "vorel/host/app.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

std::mutex guard_mutex;
std::optional<vorel::queue::QueuePermit> guard;

boost::asio::awaitable<VerbResult> begin_change(std::shared_ptr<vorel::host::QueueHost> queue) {
  auto g = co_await queue->begin_engine_change();
  if (!g) co_return vorel::server::verb_err(g.error());
  std::lock_guard lk(guard_mutex);
  guard = std::move(*g);
  co_return vorel::server::verb_ok();
}

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring& wiring) {
  auto queue = wiring.host->queue;
  auto begun = verbs.add("test:begin-engine-change",
                         [queue](CallContext, Array) { return begin_change(queue); });
  if (!begun) return begun;
  return verbs.add("test:end-engine-change",
                   [](CallContext, Array) -> boost::asio::awaitable<VerbResult> {
                     std::optional<vorel::queue::QueuePermit> dropped;
                     {
                       std::lock_guard lk(guard_mutex);
                       dropped = std::move(guard);
                       guard.reset();
                     }
                     dropped.reset();
                     co_return vorel::server::verb_ok();
                   });
}

}  // namespace

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs = register_test_verbs;
  options.core_hooks.engine_provider = [] {
    auto provider = std::make_shared<vorel::test_support::TestEngineProvider>();
    const char* ms = std::getenv("VOREL_TEST_TAKE_MS");
    provider->switches().take_ms = ms ? std::atoi(ms) : 3000;
    // A slow engine cancel keeps the Core's stop waiting for that long.
    const char* delay = std::getenv("VOREL_TEST_CANCEL_DELAY_MS");
    provider->switches().cancel_delay_ms = delay ? std::atoi(delay) : 0;
    return provider;
  };
  return vorel::host::process_main(argc, argv, options);
}
