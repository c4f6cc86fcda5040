/*
 * Ties the generation queue into the host: it assembles the store, adapter and core, answers the
 * `queue:` verbs and turns engine sidecar events into reactions of the queue. Verbs, engine
 * changes and work that shares the GPU reach the service through `lazy_start`, which waits for the
 * ready flag and then starts the core once. Until `mark_queue_ready` runs, or the owner of a
 * passed-in flag sets it, those calls stay suspended. Snapshots travel the other way, from the
 * core's subscription to the event bus.
 */
#include "vorel/host/queue_host.hpp"

#include "vorel/host/wiring_text.hpp"

#include <boost/asio/co_spawn.hpp>

#include "vorel/contract/queue_records.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/queue/adapter.hpp"
#include "vorel/queue/store.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/storage/log.hpp"

// g++ 12 mistakes the coroutine frame allocation of some awaitables for a
// mismatched new/delete pair once they are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorel::host {

namespace asio = boost::asio;
using server::CallContext;
using server::VerbResult;

namespace {
constexpr std::string_view kQueueHostLogTarget = "vorel_core::queue";
}

// Only assembles the parts; the core is not started here, so further subscribers can attach before
// the first load. Store and adapter are given the same provider.
std::shared_ptr<QueueHost> QueueHost::build(runtime::Runtime& rt,
                                            const std::filesystem::path& data_dir,
                                            std::shared_ptr<engine_api::EngineProvider> provider,
                                            server::EventBus events,
                                            std::shared_ptr<runtime::Watch<bool>> ready) {
  auto host = std::make_shared<QueueHost>();
  host->provider_ = provider;
  // A caller that passes its own flag can open the gate itself. The fallback flag begins at false,
  // so `lazy_start` suspends until `mark_queue_ready` is called.
  host->ready_ = ready ? std::move(ready) : std::make_shared<runtime::Watch<bool>>(false);
  auto adapter = std::make_shared<queue::QueueEngineAdapter>(provider);
  auto store = std::make_shared<queue::QueueStore>(rt, data_dir / "generation-queue.json", provider,
                                                   queue::system_clock_ms);
  queue::QueueCore::Options options;
  options.executor = rt.executor();
  auto core = queue::QueueCore::create(store, adapter, std::move(options));
  // Subscribed before the host is handed out, so the snapshots of the start itself are published
  // too.
  core->subscribe([events](const contract::QueueSnapshot& s) {
    events.publish("queue:snapshot", contract::write_queue_snapshot(s));
  });
  host->service_ = std::make_shared<queue::QueueService>(core, adapter);
  return host;
}

// Wakes the calls suspended in `lazy_start`; later calls pass the gate at once while the flag
// stays true.
void QueueHost::mark_queue_ready() {
  ready_->set(true);
}

asio::awaitable<std::expected<std::shared_ptr<queue::QueueService>, std::string>>
QueueHost::lazy_start() {
  // Waiting comes before locking, so the mutex is not held during a wait of unknown length.
  co_await ready_->wait_until([](bool v) { return v; });
  // Held across the start below. If two verbs arrive together, the first starts the core while the
  // second waits here, then finds `started_` set and gets the same service.
  auto guard = co_await start_mutex_.lock();
  if (started_) co_return service_;
  auto started = co_await service_->core()->start();
  // `started_` stays false after a failure, so the next caller tries the start again instead of
  // inheriting this error.
  if (!started) co_return std::unexpected(started.error().text());
  started_ = true;
  co_return service_;
}

// Goes straight to the core without passing the ready gate, so a shutdown does not wait for a
// queue that was never made ready. `started_` keeps its value.
asio::awaitable<std::expected<void, std::string>> QueueHost::stop() {
  auto stopped = co_await service_->core()->stop();
  if (!stopped) co_return std::unexpected(stopped.error().text());
  co_return std::expected<void, std::string>();
}

// Starts the queue if needed, then moves the permit out to the caller. The hold lasts as long as
// that permit is kept and not given back.
asio::awaitable<std::expected<queue::QueuePermit, std::string>> QueueHost::begin_engine_change() {
  auto service = co_await lazy_start();
  if (!service) co_return std::unexpected(service.error());
  auto hold = co_await (*service)->core()->begin_engine_change_hold();
  if (!hold) co_return std::unexpected(hold.error().text());
  co_return std::move(*hold);
}

namespace {

using Body =
    std::function<asio::awaitable<std::expected<contract::QueueSnapshot, queue::QueueError>>(
        queue::QueueService&, json::Array&)>;

// A missing argument becomes a default value instead of an out-of-range read, so `queue:move` with
// one argument still reaches the service, which judges the value.
json::Value queue_arg(const json::Array& args, std::size_t i) {
  return i < args.size() ? args[i] : json::Value();
}

// A free coroutine owning copies of everything: the call may outlive the
// handler's registration.
asio::awaitable<VerbResult> run_queue_verb(std::shared_ptr<QueueHost> host, bool hold_check,
                                           Body body, json::Array args) {
  // Checked before `lazy_start`, so a refused call neither waits for readiness nor loads the
  // queue. Without a coordinator set, the check is skipped.
  if (hold_check && host->coordinator()) {
    if (auto reason = host->coordinator()->generation_pause_reason())
      co_return server::verb_err(*reason);
  }
  auto service = co_await host->lazy_start();
  if (!service) co_return server::verb_err(service.error());
  // The body takes service and arguments by reference; both live in this coroutine's frame, which
  // outlasts the awaited call.
  auto r = co_await body(**service, args);
  if (!r) co_return server::verb_err(r.error().text());
  co_return server::verb_ok(contract::write_queue_snapshot(*r));
}

// The handler holds a strong reference, so the queue host lives at least as long as its
// registration.
server::VerbHandlerPtr queue_verb(std::shared_ptr<QueueHost> host, bool hold_check, Body body) {
  return server::make_verb_handler([host, hold_check, body](CallContext, json::Array args) {
    return run_queue_verb(host, hold_check, body, std::move(args));
  });
}

}  // namespace

// A null queue registers nothing and counts as success. The first failing `add` ends the loop, and
// verbs added before it stay registered.
std::expected<void, std::string> register_queue_channels(VerbRegistrar& verbs,
                                                         std::shared_ptr<QueueHost> queue) {
  if (!queue) return {};
  using S = queue::QueueService;
  struct Verb {
    const char* name;
    // True for the verbs that bring in new takes: enqueue, compare and duplicate. They are refused
    // with the coordinator's reason while generation is paused; the others still work then.
    bool hold;
    Body body;
  };
  auto id = [](const json::Array& a) { return js_stringify_value(queue_arg(a, 0)); };
  const Verb table[] = {
      {"queue:snapshot", false, [](S& s, json::Array&) { return s.snapshot(); }},
      {"queue:pause", false, [](S& s, json::Array&) { return s.pause(); }},
      {"queue:resume", false, [](S& s, json::Array&) { return s.resume(); }},
      {"queue:cancel", false, [](S& s, json::Array&) { return s.cancel(); }},
      {"queue:clear", false, [](S& s, json::Array&) { return s.clear(); }},
      {"queue:edit", false, [id](S& s, json::Array& a) { return s.edit(id(a), queue_arg(a, 1)); }},
      {"queue:move", false, [id](S& s, json::Array& a) { return s.move(id(a), queue_arg(a, 1)); }},
      {"queue:remove", false, [id](S& s, json::Array& a) { return s.remove(id(a)); }},
      {"queue:reveal", false, [](S& s, json::Array& a) { return s.reveal(queue_arg(a, 0)); }},
      {"queue:discard-comparison", false,
       [](S& s, json::Array& a) { return s.discard_comparison(queue_arg(a, 0)); }},
      {"queue:enqueue", true, [](S& s, json::Array& a) { return s.enqueue(queue_arg(a, 0)); }},
      {"queue:compare", true, [](S& s, json::Array& a) { return s.compare(queue_arg(a, 0), queue_arg(a, 1)); }},
      {"queue:duplicate", true, [id](S& s, json::Array& a) { return s.duplicate(id(a)); }},
  };
  for (const Verb& v : table) {
    if (auto r = verbs.add(v.name, queue_verb(queue, v.hold, v.body)); !r) return r;
  }
  return {};
}

// Yields nothing when no engine is selected or the event belongs to another plugin, so only the
// selected engine can affect the queue.
std::optional<queue::EngineSidecarChange> engine_sidecar_change(
    const std::optional<std::string>& selected, const std::string& plugin_id, int kind, bool cpu) {
  if (!selected || *selected != plugin_id) return std::nullopt;
  using C = queue::EngineSidecarChange;
  // `kind` is the lifecycle enum cast to int, so its order matters here. Kind 0 gives
  // `ExitedRetryable` and 1 gives `Exited`, both ignoring `cpu`; kind 2 gives `MovedToCpu` with
  // `cpu` true and `Restarted` with it false.
  return kind == 0   ? C::ExitedRetryable
         : kind == 1 ? C::Exited
         : cpu       ? C::MovedToCpu
                     : C::Restarted;
}

void on_engine_sidecar_event(const std::shared_ptr<QueueHost>& queue, const std::string& plugin_id,
                             int kind, bool cpu) {
  if (!queue) return;
  auto mapped =
      engine_sidecar_change(queue->provider()->selected_engine_id(), plugin_id, kind, cpu);
  if (!mapped) return;
  using C = queue::EngineSidecarChange;
  const C change = *mapped;
  auto service = queue->service();
  // Before the queue started nothing runs that an engine event could concern.
  auto ex = service->core()->with_state([](queue::QueueState& s) { return s.executor; });
  if (!ex) return;
  // Runs detached on the queue's own executor, so the event source is not held up. Service, change
  // and id are passed as parameters because the coroutine frame then owns them after this function
  // has returned.
  asio::co_spawn(
      *ex,
      [](std::shared_ptr<queue::QueueService> service, C change,
         std::string id) -> asio::awaitable<void> {
        constexpr std::string_view kReactionTarget = "vorel_core::wiring::resources";
        auto report = co_await service->on_engine_sidecar_event(change);
        // `retried` names the lost take even when re-queuing it failed; `retry_error` tells the
        // two outcomes apart.
        if (report.retried) {
          const std::string& lost = report.retried->first;
          if (!report.retry_error) {
            storage::log_info(kReactionTarget,
                              "engine moved to the CPU (GPU unsupported); lost take re-queued",
                              {{"lost", lost}, {"copy", report.retried->second.value_or("")}});
          } else {
            storage::log_error(kReactionTarget,
                               "failed to re-queue the take lost to the GPU fallback",
                               {{"lost", lost}, {"error", *report.retry_error}});
          }
        }
        // Pause and abort errors are independent of each other and of the retry, so one event can
        // log several lines.
        if (report.pause_error)
          storage::log_error(kReactionTarget, "failed to pause queue after sidecar exit",
                             {{"id", id}, {"error", *report.pause_error}});
        if (report.abort_error)
          storage::log_error(kReactionTarget, "failed to abort generation after sidecar exit",
                             {{"id", id}, {"error", *report.abort_error}});
      }(service, change, plugin_id),
      [](std::exception_ptr) {});
}

// The error value carries a reason: false when the host is gone or a training is active, true when
// the host is there but has no queue or its queue could not start.
asio::awaitable<std::expected<std::shared_ptr<queue::QueueService>, bool>> queue_sharing_the_gpu(
    std::weak_ptr<CoreHost> weak) {
  using Out = std::expected<std::shared_ptr<queue::QueueService>, bool>;
  auto host = weak.lock();
  if (!host) co_return Out(std::unexpect, false);
  if (host->coordinator && host->coordinator->coordinator_training_active())
    co_return Out(std::unexpect, false);
  auto queue = host->queue;
  // Dropped before the await, which may suspend for long; holding it would keep the whole host
  // alive. The copied `queue` pointer is enough from here.
  host.reset();
  if (!queue) co_return Out(std::unexpect, true);
  auto service = co_await queue->lazy_start();
  if (!service) co_return Out(std::unexpect, true);
  co_return std::move(*service);
}

}  // namespace vorel::host
