#include "vorel/host/core_stop.hpp"

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vorel/host/child_process.hpp"
#include "vorel/host/exit_step.hpp"
#include "vorel/host/host_services.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Within the 5-second exit step: sidecars and analyses get until 3.5 s, then
// whatever child group is left gets SIGTERM and, by 4.5 s at the latest,
// SIGKILL, leaving room for the sibling link before the step's limit.
constexpr auto kChildrenBudget = 3500ms;
constexpr auto kKillBy = 4500ms;
constexpr auto kMaxGrace = 1000ms;

constexpr std::string_view kProcessTarget = "vorel_core::host::process";

// Runs `f` on a thread of its own and waits until `deadline`; an overrun is
// left to finish on its own.
void run_until(const std::function<void()>& f, Clock::time_point deadline) {
  if (!f) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  try {
    std::thread([f, done] {
      try {
        f();
      } catch (...) {
      }
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  fut.wait_until(deadline);
}

}  // namespace

void fill_core_slots(CoreSlots& slots, StartedCore started) {
  {
    std::lock_guard lk(slots.core_mutex);
    slots.core = CoreSlots::CorePart{std::move(started.host), std::move(started.server)};
  }
  {
    std::lock_guard lk(slots.lan_mutex);
    slots.lan = std::move(started.lan);
  }
  {
    std::lock_guard lk(slots.wiring_mutex);
    slots.wiring = std::move(started.wiring);
  }
}

void core_host_pair(LanPairingHandle lan) {
  for (const char* verb :
       {"pair:open", "pair:close", "pair:decide", "pair:devices", "pair:revoke", "pair:revoke-all"})
    if (lan.registry) lan.registry->unregister(verb);
  if (lan.abort_forwarder) lan.abort_forwarder();
  if (lan.stop_server) lan.stop_server();
}

void core_host_stop(runtime::Runtime& rt, CoreHost& host, Clock::time_point step_start) {
  host.process->stopping = true;
  HostStopHooks hooks;
  {
    std::lock_guard lk(host.process->hooks_mutex);
    hooks = host.process->hooks;
  }
  // 1. Documents first: the queue records its unfinished work.
  if (hooks.queue_shutdown) {
    try {
      hooks.queue_shutdown();
    } catch (const std::exception& e) {
      storage::log_debug(kProcessTarget, "generation queue shutdown failed", {{"error", e.what()}});
    }
  }
  // 2. Sidecars and analyses together, within their budget.
  const auto children_deadline = step_start + kChildrenBudget;
  if (hooks.stop_analyses) {
    auto f = hooks.stop_analyses;
    run_until([f, children_deadline] { f(children_deadline); }, children_deadline);
  }
  if (hooks.stop_sidecars) {
    auto f = hooks.stop_sidecars;
    run_until([f, children_deadline] { f(children_deadline); }, children_deadline);
  }
  // 3. No child process group outlives the step.
  if (!ProcessGroups::instance().snapshot().empty()) {
    auto left = step_start + kKillBy - Clock::now();
    auto grace =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left), 0ms, kMaxGrace);
    ProcessGroups::instance().terminate_all(grace);
  }
  // The services task ends at its next step now that its children are gone;
  // a step held by something else (the kernel, a peer) is named and left:
  // the process ends without it.
  bool link_starting = false;
  {
    std::unique_lock lk(host.process->services_mutex);
    auto& p = *host.process;
    p.services_ended.wait_until(lk, step_start + kKillBy,
                                [&] { return !p.services_running && !p.sibling_link_starting; });
    link_starting = p.sibling_link_starting;
    std::vector<std::string> unfinished;
    if (p.services_running && !p.services_step.empty()) unfinished.emplace_back(p.services_step);
    if (link_starting) unfinished.emplace_back(kStepSiblingLink);
    lk.unlock();
    for (const auto& step : unfinished)
      storage::log_warn(kProcessTarget, "host services step did not finish", {{"step", step}});
  }
  // 4. The sibling link and its run advert. A link still starting holds the
  // slot; it stops itself once it sees the stop.
  if (link_starting) return;
  auto taken =
      runtime::block_on(rt, [](CoreHost& h) -> boost::asio::awaitable<std::optional<SiblingLink>> {
        auto guard = co_await h.process->sibling_link_mutex.lock();
        std::optional<SiblingLink> link = std::move(h.process->sibling_link);
        h.process->sibling_link.reset();
        co_return link;
      }(host));
  if (taken && *taken && (*taken)->stop) (*taken)->stop();
}

void core_host_stop_server(std::unique_ptr<server::CoreServerHandle> server) {
  if (!server) return;
  server->shutdown();
  auto joined = server->join();
  if (!joined) {
    std::string line = "vorel: core shutdown: " + joined.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

bool shutdown_sequence(const ShellConfig& config, CoreSlots& slots, runtime::Runtime& rt) {
  bool in_time = true;
  {
    std::lock_guard lk(slots.lan_mutex);
    if (slots.lan) {
      auto lan = std::move(*slots.lan);
      slots.lan.reset();
      auto shared = std::make_shared<LanPairingHandle>(std::move(lan));
      if (run_exit_step(config, "lan.shutdown", {5, 0},
                        [shared] { core_host_pair(std::move(*shared)); }))
        shell_log_line(config, "lan.shutdown done");
      else
        in_time = false;
    }
  }
  std::optional<CoreSlots::CorePart> core;
  {
    std::lock_guard lk(slots.core_mutex);
    core = std::move(slots.core);
    slots.core.reset();
  }
  if (!core) return in_time;
  auto host = std::move(core->host);
  auto server =
      std::make_shared<std::unique_ptr<server::CoreServerHandle>>(std::move(core->server));
  Clock::time_point start = Clock::now();
  if (run_exit_step(config, "runtime.shutdown", {5, 0},
                    [&rt, host, start] { core_host_stop(rt, *host, start); }))
    shell_log_line(config, "runtime.shutdown done");
  else
    in_time = false;
  if (run_exit_step(config, "core.shutdown", {5, 0},
                    [server] { core_host_stop_server(std::move(*server)); }))
    shell_log_line(config, "core.shutdown done");
  else
    in_time = false;
  {
    std::lock_guard lk(slots.core_mutex);
    slots.stopped_host = std::move(host);
  }
  return in_time;
}

}  // namespace vorel::host
