// The program as built, with what only the stem tests need:
// - the test engine provider (takes end by themselves after
//   VOREL_TEST_TAKE_MS milliseconds), so a take can hold the stem gate;
// - VOREL_TEST_STEM_LISTENER_LOG: a job listener in the process appending
//   one line per published job, "<status> <stage> <progress> <unix ms>";
// - VOREL_TEST_STEM_KILL_AT: the promotion point ("stems-synced",
//   "record-written", "renamed", "done-saved") at which the process
//   SIGKILLs itself;
// - two verbs: "test:begin-stem-update [plugin id]" takes a separator
//   update guard and keeps it, "test:end-stem-update" drops it.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "vorel/contract/stem_records.hpp"
#include "vorel/host/app.hpp"
#include "vorel/host/stem_host.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/stems/service.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

std::mutex guard_mutex;
std::unique_ptr<vorel::stems::StemSeparatorUpdateGuard> guard;

boost::asio::awaitable<VerbResult> begin_update(std::shared_ptr<vorel::host::DesktopLibraryHost> bridge,
                                                std::string id) {
  auto cell = bridge->stems.get();
  if (!cell) co_return vorel::server::verb_err(std::string("stems are not initialized"));
  auto service = static_cast<vorel::host::StemHostCell*>(cell.get())->service;
  auto g = co_await service->begin_stem_separator_update(std::move(id));
  std::lock_guard lk(guard_mutex);
  guard = std::move(g);
  co_return vorel::server::verb_ok();
}

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring& wiring) {
  auto bridge = wiring.library.bridge;
  auto begun = verbs.add("test:begin-stem-update", [bridge](CallContext, Array a) {
    std::string id = !a.empty() && a[0].is_string() ? a[0].as_string() : std::string();
    return begin_update(bridge, std::move(id));
  });
  if (!begun) return begun;
  return verbs.add("test:end-stem-update",
                   [](CallContext, Array) -> boost::asio::awaitable<VerbResult> {
                     std::unique_ptr<vorel::stems::StemSeparatorUpdateGuard> dropped;
                     {
                       std::lock_guard lk(guard_mutex);
                       dropped = std::move(guard);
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
    return provider;
  };
  options.core_hooks.stem_service_tweak = [](vorel::stems::StemServiceOptions& o) {
    if (const char* log = std::getenv("VOREL_TEST_STEM_LISTENER_LOG")) {
      std::string path = log;
      auto mu = std::make_shared<std::mutex>();
      o.job_listener = [path, mu](const vorel::contract::StemJob& job) {
        std::lock_guard lk(*mu);
        if (FILE* f = std::fopen(path.c_str(), "a")) {
          const double ms = std::chrono::duration<double, std::milli>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
          std::fprintf(f, "%s %s %.4f %.3f\n",
                       std::string(vorel::json::enum_text(job.view.status)).c_str(),
                       job.view.stage.value_or("-").c_str(), job.view.progress, ms);
          std::fclose(f);
        }
      };
    }
    if (const char* at = std::getenv("VOREL_TEST_STEM_KILL_AT")) {
      std::string point = at;
      o.promotion_fault_point = [point](std::string_view p) {
        if (p == point) ::raise(SIGKILL);
      };
    }
  };
  return vorel::host::process_main(argc, argv, options);
}
