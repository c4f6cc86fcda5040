/*
 * Launches sidecar processes, keeps one table entry per sidecar id and relaunches a process that
 * ends without being asked to. A start or restart takes the id's async lock, launches, then
 * registers the instance, and registering spawns a detached watch coroutine that waits for that
 * process to exit. The watch hands an unexpected exit to the restart path, which counts recent
 * failures and either opens a breaker or launches again and spawns the next watch. A stop marks
 * the entry as stopping before it signals the process, which is how the watch tells a wanted exit
 * from a crash.
 */
#include "vorel/sidecar/supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_http.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/sidecar/gpu_fallback.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::sidecar {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSupervisorLogTarget = "vorel_core::sidecar::supervisor";
constexpr std::string_view kCpuCompute = "cpu (GPU fallback)";

// Gives "Some(1)" for code 1 and "None" when there is no code, so a missing code can't be read as
// exit code 0.
std::string debug_code(const std::optional<std::int64_t>& c) {
  return c ? "Some(" + std::to_string(*c) + ")" : "None";
}

std::string debug_signal(const std::optional<std::string>& s) {
  return s ? "Some(\"" + *s + "\")" : "None";
}

std::string_view compute_text(bool cpu) {
  return cpu ? kCpuCompute : std::string_view();
}

}  // namespace

json::Value serialize_sidecar_health(const SidecarHealth& h) {
  json::Object o;
  o.insert("running", json::Value(h.running));
  // A missing port or version becomes JSON null instead of being left out, so each health object
  // carries the same four keys.
  o.insert("port", h.port ? json::Value(static_cast<unsigned>(*h.port)) : json::Value(nullptr));
  o.insert("version", h.version ? json::Value(*h.version) : json::Value(nullptr));
  o.insert("breakerOpen", json::Value(h.breaker_open));
  return json::Value(std::move(o));
}

json::Value health_map_to_json(const HealthMap& map) {
  json::Object o;
  for (const auto& [id, h] : map) o.insert(id, serialize_sidecar_health(h));
  return json::Value(std::move(o));
}

std::string_view lifecycle_kind_name(SidecarLifecycleKind kind) {
  switch (kind) {
    case SidecarLifecycleKind::UnexpectedExit:
      return "UnexpectedExit";
    case SidecarLifecycleKind::CircuitOpen:
      return "CircuitOpen";
    case SidecarLifecycleKind::Restarted:
      return "Restarted";
  }
  return "UnexpectedExit";
}

std::string SupervisorError::text() const {
  switch (kind) {
    case Kind::NotRunning:
      return "no running sidecar for " + detail;
    case Kind::Launch:
      return launch ? launch->text() : detail;
    case Kind::Http:
      return detail;
    case Kind::StoppedForUpdate:
      return "sidecars are stopped while an update installs";
  }
  return detail;
}

// Keeps the last 400 bytes, then moves the start forward past UTF-8 continuation bytes (10xxxxxx)
// so the text doesn't begin in the middle of a character. For a 1000-byte tail the start is 600;
// if bytes 600 and 601 are continuation bytes it moves to 602 and 398 bytes are returned.
std::string output_tail_for_log(std::string_view tail) {
  if (tail.size() <= 400) return std::string(tail);
  std::size_t start = tail.size() - 400;
  while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  return std::string(tail.substr(start));
}

namespace {

void log_sidecar_output_tail(const std::string& id, const SidecarExit& exit,
                             const std::string& tail, std::string_view phase) {
  storage::log_warn(kSupervisorLogTarget, "engine GPU backend failed; relaunching on the CPU",
                    {{"id", id},
                     {"phase", phase},
                     {"exit", exit_reason_text(exit)},
                     {"stderr", output_tail_for_log(tail)}});
}

SupervisorError launch_error(LaunchError e) {
  return SupervisorError{SupervisorError::Kind::Launch, {}, std::move(e)};
}

SupervisorError stopped_for_update() {
  return SupervisorError{SupervisorError::Kind::StoppedForUpdate, {}, std::nullopt};
}

// Log lines are written from plain functions: initializer lists of fields
// inside coroutine bodies trip g++ 12.
void log_started(const plugins::SidecarManifest& m, std::uint16_t port, bool cpu) {
  storage::log_info(
      kSupervisorLogTarget, "sidecar started",
      {{"id", m.id}, {"version", m.version}, {"port", port}, {"compute", compute_text(cpu)}});
}

void log_hot_swapped(const plugins::SidecarManifest& m, std::uint16_t port) {
  storage::log_info(kSupervisorLogTarget, "sidecar hot-swapped",
                    {{"id", m.id}, {"version", m.version}, {"port", port}});
}

void log_stopped(const std::string& id) {
  storage::log_info(kSupervisorLogTarget, "sidecar stopped", {{"id", id}});
}

void log_unexpected_exit(const std::string& id, const SidecarExit& exit) {
  storage::log_warn(kSupervisorLogTarget, "sidecar exited unexpectedly",
                    {{"id", id},
                     {"code", storage::DebugText{debug_code(exit.code)}},
                     {"signal", storage::DebugText{debug_signal(exit.signal)}}});
}

void log_breaker_open(const std::string& id) {
  storage::log_error(kSupervisorLogTarget, "sidecar circuit breaker open — not restarting", {{"id", id}});
}

void log_restart_failed(const std::string& id, const std::string& error) {
  storage::log_error(kSupervisorLogTarget, "sidecar restart failed", {{"id", id}, {"error", error}});
}

void log_restarted(const std::string& id, std::uint16_t port, bool cpu) {
  storage::log_info(kSupervisorLogTarget, "sidecar restarted",
                    {{"id", id}, {"port", port}, {"compute", compute_text(cpu)}});
}

void log_watch_failed(const char* what) {
  storage::log_error(kSupervisorLogTarget, "sidecar watch failed", {{"error", std::string_view(what)}});
}
}  // namespace

// An empty clock is replaced by steady_clock. restart_after_exit ages its failure list by this
// clock, so a caller can drive the restart window by passing its own.
SidecarSupervisor::SidecarSupervisor(SupervisorConfig config, asio::any_io_executor executor,
                                     MonotonicClock clock)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return Clock::now(); })),
      client_(std::make_shared<detail::LoopbackPool>()) {}

// The supervisor must be owned by a shared_ptr, because its coroutines and spawn_sidecar_watch
// call shared_from_this, which throws when no shared_ptr owns the object.
std::shared_ptr<SidecarSupervisor> SidecarSupervisor::create(SupervisorConfig config,
                                                             asio::any_io_executor executor,
                                                             MonotonicClock clock) {
  return std::shared_ptr<SidecarSupervisor>(
      new SidecarSupervisor(std::move(config), std::move(executor), std::move(clock)));
}

// config_.gpu_fallback may be null. This check and the two below then answer false, so launches
// are asked for without the CPU switch and an exit goes straight to a plain restart.
bool SidecarSupervisor::fallback_applies(const plugins::SidecarManifest& m) const {
  return config_.gpu_fallback && config_.gpu_fallback->fallback_applies(m);
}

bool SidecarSupervisor::prefers_cpu(const plugins::SidecarManifest& m) const {
  return config_.gpu_fallback && config_.gpu_fallback->compute_record_prefers_cpu(m);
}

// A true answer makes the startup paths launch a second time with the CPU switch on. In
// watch_sidecar it leads to a logged output tail and a note on the Restarted event.
bool SidecarSupervisor::metal_failure(const plugins::SidecarManifest& m, bool cpu,
                                      const SidecarExit& exit, const std::string& tail) const {
  return config_.gpu_fallback && config_.gpu_fallback->record_metal_failure(m, cpu, exit, tail);
}

// Takes over the instance. The update flag is tested here again because a launch takes time and
// the flag may have been set since supervisor_start_gate passed. On refusal the new process is
// killed, since no table entry would be left to stop it later.
std::expected<void, SupervisorError> SidecarSupervisor::register_sidecar(
    const plugins::SidecarManifest& manifest, SidecarInstance instance) {
  std::shared_ptr<SidecarEntry> entry;
  {
    std::lock_guard lk(table_mu_);
    if (stopped_for_update_) {
      instance.process.request_stop(StopStage::Kill);
      return std::unexpected(stopped_for_update());
    }
    entry = std::make_shared<SidecarEntry>(manifest, std::move(instance));
    // Replaces an entry already stored under this id. The old entry object lives on while its
    // watch or another caller holds it, which is why watch_sidecar and stop_sidecar_b compare
    // entry pointers and not just ids.
    table_[manifest.id] = entry;
  }
  spawn_sidecar_watch(std::move(entry));
  return {};
}

std::shared_ptr<SidecarEntry> SidecarSupervisor::find_sidecar(std::string_view id) const {
  std::lock_guard lk(table_mu_);
  auto it = table_.find(std::string(id));
  return it == table_.end() ? nullptr : it->second;
}

HealthMap SidecarSupervisor::sidecar_registry_snapshot() const {
  HealthMap out;
  std::lock_guard lk(table_mu_);
  for (const auto& [id, entry] : table_) {
    // The entry's lock is taken while table_mu_ is held. Code that holds an entry's mu must
    // therefore not go for table_mu_, or two threads could block each other.
    std::lock_guard elk(entry->mu);
    out[id] = SidecarHealth{!entry->breaker_open && !entry->dead, entry->running.port,
                            entry->manifest.version, entry->breaker_open};
  }
  return out;
}

std::expected<void, SupervisorError> SidecarSupervisor::supervisor_start_gate() const {
  if (stopped_for_update_) return std::unexpected(stopped_for_update());
  return {};
}

std::uint64_t SidecarSupervisor::subscribe_sidecar_events(SidecarListener listener) {
  std::uint64_t id = next_listener_id_.fetch_add(1);
  std::lock_guard lk(listener_mu_);
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

// Listeners run from a copy, without listener_mu_, so a callback may subscribe another listener
// without deadlocking. An exception is caught for each listener separately: the remaining ones
// still get the event, and the coroutine that reports it carries on.
void SidecarSupervisor::notify_sidecar_listeners(SidecarLifecycleEvent event) {
  std::vector<SidecarListener> copy;
  {
    std::lock_guard lk(listener_mu_);
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (const auto& l : copy) {
    try {
      if (l && *l) (*l)(event);
    } catch (...) {
      storage::log_error(kSupervisorLogTarget, "sidecar lifecycle listener failed",
                         {{"id", event.id}, {"kind", lifecycle_kind_name(event.kind)}});
    }
  }
}

// Only an instance that runs without the CPU fallback says something about the GPU, so a CPU
// instance or an unknown id confirms nothing.
void SidecarSupervisor::record_gpu_success(std::string_view id) {
  auto entry = find_sidecar(id);
  if (!entry) return;
  bool cpu;
  {
    std::lock_guard lk(entry->mu);
    cpu = entry->running.cpu_fallback;
  }
  if (!cpu && config_.gpu_fallback) config_.gpu_fallback->confirm_gpu_works(entry->manifest);
}

// Creates the lock for an id on first use. The caller awaits it after start_locks_mu_ is released,
// so a slow launch of one sidecar doesn't hold up another id.
std::shared_ptr<runtime::AsyncMutex> SidecarSupervisor::start_lock(const std::string& id) {
  std::lock_guard lk(start_locks_mu_);
  auto& m = start_locks_[id];
  if (!m) m = std::make_shared<runtime::AsyncMutex>();
  return m;
}

// Makes at most two launches. If the first runs without the CPU switch, exits before it is healthy
// and metal_failure accepts the exit, the second runs with the switch on and its result is final,
// good or bad. Other launch errors are returned without a retry.
asio::awaitable<std::expected<SidecarInstance, LaunchError>> SidecarSupervisor::start_sidecar_phase(
    const plugins::SidecarManifest& manifest) {
  bool cpu = prefers_cpu(manifest);
  auto launched = co_await launch_sidecar_instance(config_, manifest, cpu);
  if (launched || launched.error().kind != LaunchError::Kind::ExitedBeforeHealthy)
    co_return launched;
  const auto& e = launched.error();
  SidecarExit exit{e.code, e.signal};
  if (!metal_failure(manifest, cpu, exit, e.output_tail)) co_return launched;
  log_sidecar_output_tail(manifest.id, exit, e.output_tail, "startup");
  co_return co_await launch_sidecar_instance(config_, manifest, true);
}

asio::awaitable<std::expected<void, SupervisorError>> SidecarSupervisor::start_sidecar(
    plugins::SidecarManifest manifest) {
  // Without an executable there is no process to run, so this counts as success and adds no table
  // entry.
  if (!manifest.executable) co_return std::expected<void, SupervisorError>{};
  auto self = shared_from_this();
  auto lock = start_lock(manifest.id);
  // The lock is held across the whole launch. A second start for the same id waits here, then
  // finds the entry the first one registered and returns success without launching a duplicate.
  auto guard = co_await lock->lock();
  std::shared_ptr<SidecarEntry> present = find_sidecar(manifest.id);
  if (present) {
    // A dead entry (its relaunch failed) is replaced by a fresh launch; any
    // other present entry, an open breaker included, is left alone.
    std::lock_guard lk(present->mu);
    if (!present->dead || present->breaker_open) co_return std::expected<void, SupervisorError>{};
  }
  if (auto gate = supervisor_start_gate(); !gate) co_return std::unexpected(gate.error());
  auto launched = co_await start_sidecar_phase(manifest);
  if (!launched) co_return std::unexpected(launch_error(launched.error()));
  // Port and CPU flag are copied out now because register_sidecar receives the instance by move,
  // and the log line below still needs them.
  const std::uint16_t port = launched->port;
  const bool cpu = launched->cpu_fallback;
  if (auto reg = register_sidecar(manifest, std::move(*launched)); !reg)
    co_return std::unexpected(reg.error());
  log_started(manifest, port, cpu);
  co_return std::expected<void, SupervisorError>{};
}

// Launches the replacement before stopping the old process, so when the launch fails the old one
// is left untouched. An unknown id goes to start_sidecar before any lock is taken here, since that
// method takes the same lock itself.
asio::awaitable<std::expected<void, SupervisorError>> SidecarSupervisor::restart_sidecar(
    plugins::SidecarManifest manifest) {
  auto self = shared_from_this();
  auto old = find_sidecar(manifest.id);
  if (!old) co_return co_await start_sidecar(std::move(manifest));
  auto lock = start_lock(manifest.id);
  auto guard = co_await lock->lock();
  if (auto gate = supervisor_start_gate(); !gate) co_return std::unexpected(gate.error());
  auto launched = co_await start_sidecar_phase(manifest);
  if (!launched) co_return std::unexpected(launch_error(launched.error()));
  SidecarProcess old_process;
  {
    std::lock_guard lk(old->mu);
    // Must be set before the old process is signalled. Otherwise its watch would treat the exit as
    // a crash and relaunch a sidecar that has just been replaced.
    old->stopping = true;
    old_process = old->running.process;
  }
  if (old_process) co_await stop_sidecar(old_process, kStopGrace);
  const std::uint16_t port = launched->port;
  if (auto reg = register_sidecar(manifest, std::move(*launched)); !reg)
    co_return std::unexpected(reg.error());
  log_hot_swapped(manifest, port);
  co_return std::expected<void, SupervisorError>{};
}

// Returns only after the process has ended: it asks for termination, waits up to grace, then kills
// and waits without a limit. A process that has already exited gets no signal.
asio::awaitable<void> stop_sidecar(SidecarProcess process, std::chrono::milliseconds grace) {
  // No co_return before the first suspension: g++ 12 mishandles that frame.
  bool ended = process.current_exit().has_value();
  if (!ended) {
    process.request_stop(StopStage::Terminate);
    ended = (co_await process.wait_exit_for(grace)).has_value();
  }
  if (!ended) {
    process.request_stop(StopStage::Kill);
    co_await process.wait_exit();
  }
}

asio::awaitable<void> SidecarSupervisor::stop_sidecar_b(std::string id) {
  auto self = shared_from_this();
  auto entry = find_sidecar(id);
  if (!entry) co_return;
  SidecarProcess process;
  {
    std::lock_guard lk(entry->mu);
    entry->stopping = true;
    process = entry->running.process;
  }
  if (process) co_await stop_sidecar(process, kStopGrace);
  {
    std::lock_guard lk(table_mu_);
    auto it = table_.find(id);
    // A restart may have registered a new entry under this id while the stop was awaited.
    // Comparing the pointers keeps that newer entry in the table.
    if (it != table_.end() && it->second == entry) table_.erase(it);
  }
  log_stopped(id);
}

asio::awaitable<void> SidecarSupervisor::stop_all_sidecars() {
  auto self = shared_from_this();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(table_mu_);
    for (const auto& [id, e] : table_) ids.push_back(id);
  }
  // All stops run at once, so the whole takes about one grace time.
  auto ex = co_await asio::this_coro::executor;
  // The task that brings the counter from 1 to 0 reports completion. With three ids fetch_sub
  // returns 3, 2 and 1 in turn, and the last one sets all_done.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(ids.size());
  // With no ids there is no task to set the flag, so it starts out true and the wait below ends at
  // once.
  auto all_done = std::make_shared<runtime::Watch<bool>>(ids.empty());
  for (const auto& id : ids) {
    asio::co_spawn(
        ex,
        [self, id, remaining, all_done]() -> asio::awaitable<void> {
          // A stop that throws must still reach the countdown below, or the final wait would not
          // end.
          try {
            co_await self->stop_sidecar_b(id);
          } catch (...) {
          }
          if (remaining->fetch_sub(1) == 1) all_done->set(true);
        },
        asio::detached);
  }
  co_await all_done->wait_until([](bool b) { return b; });
}

// The watch gets its own copy of the instance, so it keeps waiting on the process it was started
// for even if entry->running is replaced. The captured self keeps the supervisor alive until the
// watch returns.
void SidecarSupervisor::spawn_sidecar_watch(std::shared_ptr<SidecarEntry> entry) {
  SidecarInstance copy;
  {
    std::lock_guard lk(entry->mu);
    copy = entry->running;
  }
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self, entry = std::move(entry), copy = std::move(copy)]() mutable -> asio::awaitable<void> {
        try {
          co_await self->watch_sidecar(std::move(entry), std::move(copy));
        } catch (const std::exception& e) {
          log_watch_failed(e.what());
        }
      },
      asio::detached);
}

asio::awaitable<void> SidecarSupervisor::watch_sidecar(std::shared_ptr<SidecarEntry> entry,
                                                       SidecarInstance copy) {
  SidecarExit exit = co_await copy.process.wait_exit();
  {
    std::lock_guard lk(entry->mu);
    if (entry->stopping) co_return;
  }
  const std::string id = entry->manifest.id;
  log_unexpected_exit(id, exit);
  notify_sidecar_listeners({id, SidecarLifecycleKind::UnexpectedExit, std::nullopt});
  if (!fallback_applies(entry->manifest)) {
    co_await restart_after_exit(entry, false);
    co_return;
  }
  // The output tail is what metal_failure judges, and output can still arrive after the exit is
  // seen, so the reader gets up to 500 ms to finish.
  co_await copy.process.wait_output_finished(std::chrono::milliseconds(500));
  // The wait above gave a stop or a restart time to step in, so both the table entry and the
  // stopping flag are looked at again before relaunching. The lookup takes table_mu_ and so comes
  // before entry->mu is locked.
  auto now_entry = find_sidecar(id);
  {
    std::lock_guard lk(entry->mu);
    if (entry->stopping) co_return;
  }
  if (now_entry != entry) co_return;
  std::string tail = copy.process.read_output_tail();
  bool gpu_failed = metal_failure(entry->manifest, copy.cpu_fallback, exit, tail);
  if (gpu_failed) log_sidecar_output_tail(id, exit, tail, "running");
  co_await restart_after_exit(entry, gpu_failed);
}

asio::awaitable<void> SidecarSupervisor::restart_after_exit(std::shared_ptr<SidecarEntry> entry,
                                                            bool gpu_failed) {
  const std::string id = entry->manifest.id;
  bool open;
  bool previous_cpu;
  {
    std::lock_guard lk(entry->mu);
    const auto now = clock_();
    // Failures that are kRestartWindow old or older drop out before the new one is added. With a
    // limit of n, the first n exits inside the window lead to a relaunch and exit n + 1 opens the
    // breaker. Nothing in this method closes it again.
    while (!entry->failures.empty() && now - entry->failures.front() >= kRestartWindow)
      entry->failures.pop_front();
    entry->failures.push_back(now);
    if (entry->failures.size() > kMaxRestartsInWindow) entry->breaker_open = true;
    open = entry->breaker_open;
    previous_cpu = entry->running.cpu_fallback;
  }
  if (open) {
    notify_sidecar_listeners({id, SidecarLifecycleKind::CircuitOpen, std::nullopt});
    log_breaker_open(id);
    co_return;
  }
  const auto& manifest = entry->manifest;
  bool cpu = prefers_cpu(manifest);
  auto launched = co_await launch_sidecar_instance(config_, manifest, cpu);
  if (!launched && launched.error().kind == LaunchError::Kind::ExitedBeforeHealthy) {
    const auto& e = launched.error();
    SidecarExit ex{e.code, e.signal};
    if (metal_failure(manifest, cpu, ex, e.output_tail)) {
      log_sidecar_output_tail(id, ex, e.output_tail, "startup");
      // This assignment replaces the error that e refers to, so e must not be used after it.
      launched = co_await launch_sidecar_instance(config_, manifest, true);
    }
  }
  if (!launched) {
    {
      std::lock_guard lk(entry->mu);
      // Ends the automatic attempts: no process is left to watch. The health snapshot now shows
      // the sidecar as not running, and the next start_sidecar may replace the entry.
      entry->dead = true;
    }
    log_restart_failed(id, launched.error().text());
    co_return;
  }
  std::uint16_t port = launched->port;
  bool now_cpu = launched->cpu_fallback;
  {
    std::lock_guard lk(entry->mu);
    // A stop that came during the launch knew only the old process. The new one is not yet stored
    // anywhere, so it has to be killed here.
    if (entry->stopping) {
      launched->process.request_stop(StopStage::Kill);
      co_return;
    }
    entry->running = std::move(*launched);
  }
  std::optional<bool> cpu_note;
  // The note is either true or absent. It is set when the last run was judged a GPU failure or
  // when this launch moved from GPU to CPU; a sidecar that was on the CPU before and exits for
  // another reason gets none.
  if (gpu_failed || (now_cpu && !previous_cpu)) cpu_note = true;
  // Has to follow the assignment to entry->running, because the new watch copies its instance from
  // there. Any earlier, it would wait on the process that has already exited.
  spawn_sidecar_watch(entry);
  log_restarted(id, port, now_cpu);
  notify_sidecar_listeners({id, SidecarLifecycleKind::Restarted, cpu_note});
}

}  // namespace vorel::sidecar
