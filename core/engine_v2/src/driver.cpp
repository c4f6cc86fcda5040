/*
 * Carries one generation request from its checks to a library track and manages the plugin's
 * sidecar around it. start_take reserves the table's single active job and spawns job_task, which
 * runs run_job: prepare, post, poll, read the outputs, import, record. run_job reports how it
 * ended, and job_task turns that into a cancel request, a stored error, removal of the staging
 * folder and the release of the job. Cancel and stop arrive from other threads and reach the job
 * through its slot, whose mutex guards the ids and marks. Impl keeps what outlasts a job: both
 * descriptor caches and the idle timer.
 */
#include "vorel/engine_v2/driver.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <system_error>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/engine_v2/request.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::engine_v2 {

namespace asio = boost::asio;
using engine_api::EngineDescriptorV2;
using engine_api::EngineOutputRoleV2;
using engine_api::EngineRecipeV2;
using json::Value;

namespace {

constexpr const char* kNotInstalled = "this engine is no longer installed — pick another engine";
constexpr const char* kNoComparisons = "this engine does not support blind comparisons";
// 1 MiB (1,048,576 bytes), applied to every answer engine_request reads; descriptors have their
// own limit, kDescriptorCap.
constexpr std::uint64_t kJobAnswerCap = 1u << 20;

// What installed_check found in one look: the manifest and the version it belongs to. Passing the
// pair along keeps later steps on the same version even if the active version changes meanwhile.
struct Installed {
  plugins::PluginManifest manifest;
  std::string version;
};

using LiveOutcome = std::expected<EngineDescriptorV2, std::string>;

// One pending or finished live-descriptor check shared by its callers.
struct SharedCheck {
  // Empty while the request is under way. The value stays once set, so callers that come later
  // read the same outcome without another request.
  runtime::Watch<std::optional<LiveOutcome>> result{std::nullopt};
};

// Holds the latest live-descriptor check, pending or finished. The mutex covers the lookup and
// replacement of the entry, not the waiting for its result.
struct LiveCache {
  std::mutex mutex;
  std::uint64_t generation = 0;
  struct Entry {
    std::string key;
    // Clock value in ms from which the entry no longer counts; it is measured from the start of
    // the check, not from the engine's answer.
    std::uint64_t expiry = 0;
    std::shared_ptr<SharedCheck> check;
    // Tells this entry from a later one under the same key, so a caller whose check failed removes
    // its own entry and not its successor.
    std::uint64_t generation = 0;
  };
  std::optional<Entry> entry;
};

// At most one unload countdown is pending. The generation lets a countdown that has run out see
// whether `pending` is still its own timer before clearing it.
struct IdleTimer {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::shared_ptr<asio::steady_timer> pending;
};

// A stretch of polls that reported the same phase name in a row, with the clock at its first and
// last sighting. run_job takes the job's start and finish times from these.
struct Phase {
  std::string name;
  std::uint64_t first_seen = 0, last_seen = 0;
};

// Everything run_job needs after prepare, copied out so that later changes to the caches or the
// installed version do not affect a job already under way.
struct PreparedJob {
  EngineRecipeV2 recipe;
  std::shared_ptr<const SignedEngineDescriptor> signed_d;
  EngineDescriptorV2 live;
  std::string plugin_id, plugin_version, sidecar_id;
};

// The engine chooses its job ids, so they are escaped before they enter a path: "a/b" becomes
// "a%2Fb" and stays one path segment.
std::string encode(std::string_view s) { return json::encode_uri_component(s); }

}  // namespace

// Shared state and the coroutines behind the driver's public operations. It is a separate shared
// object so that detached tasks can keep it alive after the driver itself has been released.
struct EngineV2Driver::Impl {
  std::string plugin_id, provider_id;
  std::shared_ptr<EngineV2Host> host;
  DriverOptions options;
  SignedDescriptorCache signed_cache;
  LiveCache live;
  IdleTimer idle;
  // Weak because the driver and the job tasks own the table; the idle countdown asks through it
  // whether a job is active.
  std::weak_ptr<EngineJobTable> table;

  runtime::Runtime& rt() { return host->runtime(); }

  // The plugin still installed with an engine section of protocol 2.
  asio::awaitable<std::expected<Installed, std::string>> installed_check() {
    // Local copies live in the coroutine's frame, which stays in place while the blocking work
    // runs, so the lambda can refer to them.
    auto h = host;
    std::string id = plugin_id;
    auto r = co_await runtime::spawn_blocking(rt(), [&]() -> std::optional<Installed> {
      auto version = h->active_plugin_version(id);
      if (!version) return std::nullopt;
      // The manifest is asked for under the version just read, so the two fields of Installed
      // belong together.
      auto manifest = h->load_plugin_manifest(id, *version);
      if (!manifest || !plugins::is_engine_v2(*manifest)) return std::nullopt;
      return Installed{std::move(*manifest), *version};
    });
    // No active version, no fitting manifest and a plugin of another engine kind all give the same
    // text, because the user's remedy is the same.
    if (!r) co_return std::unexpected(std::string(kNotInstalled));
    co_return std::move(*r);
  }

  // Reads the descriptor on the blocking pool through signed_cache. Repeated calls for one version
  // are cheap after a success, while a failed load is tried afresh by the next caller.
  asio::awaitable<std::expected<std::shared_ptr<const SignedEngineDescriptor>, std::string>>
  load_signed(const Installed& inst) {
    auto h = host;
    std::string id = plugin_id;
    auto folder = h->plugin_version_folder(id, inst.version);
    auto loaded = co_await runtime::spawn_blocking(rt(), [&] {
      return load_signed_descriptor(signed_cache, id, inst.version, inst.manifest, folder);
    });
    co_return loaded;
  }

  // Tells whether the sidecar runs as well as where: nullopt means not running, and a value means
  // running.
  std::optional<std::uint16_t> running_port() {
    auto snap = host->sidecar_snapshot();
    auto it = snap.find(plugin_id);
    if (it == snap.end() || !it->second.running) return std::nullopt;
    // A running sidecar without a known port yields 0, not nullopt. Otherwise prepare would take
    // it for stopped and start it again.
    return it->second.port ? it->second.port : std::optional<std::uint16_t>(0);
  }

  // Fetches the running engine's descriptor and accepts it only after four gates: HTTP success,
  // size, valid JSON and shape, and agreement with the signed descriptor. Called through
  // check_live, which shares the result.
  asio::awaitable<LiveOutcome> load_live_descriptor(std::shared_ptr<const SignedEngineDescriptor> signed_d) {
    sidecar::SidecarRequest req;
    req.method = "GET";
    req.path = "/v2/descriptor";
    req.timeout = options.descriptor_timeout;
    req.max_response_bytes = kDescriptorCap;
    auto transport = host->sidecar_transport();
    auto answer = co_await transport->send_buffered(plugin_id, std::move(req));
    if (!answer) {
      if (answer.error().kind == sidecar::SidecarRequestError::Kind::Timeout)
        co_return std::unexpected(std::string("engine /v2/descriptor timed out"));
      if (answer.error().kind == sidecar::SidecarRequestError::Kind::TooLarge)
        co_return std::unexpected(std::string("live engine descriptor exceeds the size cap"));
      co_return std::unexpected(answer.error().text());
    }
    if (!answer->is_success())
      co_return std::unexpected("engine /v2/descriptor answered HTTP " + std::to_string(answer->status));
    // Tests the body itself too, so the cap holds here whatever the transport did with
    // max_response_bytes.
    if (answer->body.size() > kDescriptorCap)
      co_return std::unexpected(std::string("live engine descriptor exceeds the size cap"));
    auto value = json::parse(answer->body);
    if (!value) co_return std::unexpected(std::string("live engine descriptor is not valid JSON"));
    auto live = engine_api::validate_engine_descriptor(*value, "live");
    if (!live)
      co_return std::unexpected("live engine descriptor rejected: " +
                                (live.error().empty() ? std::string("undefined") : live.error().front()));
    // The signed descriptor is the upper bound: a well-formed live descriptor is still refused
    // when this comparison lists a problem, and the first one is reported.
    auto broad = engine_api::check_live_descriptor(signed_d->descriptor, *live);
    if (!broad.empty()) co_return std::unexpected("live engine descriptor rejected: " + broad.front());
    co_return std::move(*live);
  }

  // Returns the live descriptor from the cache or from a new check. Callers that arrive while a
  // check is pending wait on the same SharedCheck, so a job and an engine_info call at the same
  // moment cause one request.
  asio::awaitable<LiveOutcome> check_live(const Installed& inst) {
    auto signed_d = co_await load_signed(inst);
    if (!signed_d) co_return std::unexpected(signed_d.error());
    auto port = running_port();
    std::string key = plugin_id + "@" + inst.version + ":" + (port ? std::to_string(*port) : "down");
    std::uint64_t now = options.settings.clock();
    std::shared_ptr<SharedCheck> check;
    std::uint64_t generation;
    bool start = false;
    {
      std::lock_guard lk(live.mutex);
      // With the default 30,000 ms lifetime, a check started at clock 100,000 expires at 130,000:
      // a call at 129,999 shares it, and one at 130,000 starts anew.
      if (!live.entry || live.entry->key != key || now >= live.entry->expiry) {
        generation = ++live.generation;
        check = std::make_shared<SharedCheck>();
        live.entry = LiveCache::Entry{key, now + static_cast<std::uint64_t>(options.live_descriptor_ttl.count()),
                                      check, generation};
        start = true;
      } else {
        check = live.entry->check;
        generation = live.entry->generation;
      }
    }
    if (start) {
      auto self = this;
      // The check runs as a task of its own, because other callers may be waiting on it too. This
      // pointer keeps Impl alive for it even if the caller that started it is gone.
      auto keep = impl_keepalive.lock();
      asio::co_spawn(
          rt().executor(),
          [self, keep, check, sd = *signed_d]() -> asio::awaitable<void> {
            LiveOutcome out = std::unexpected(std::string("background task failed"));
            try {
              out = co_await self->load_live_descriptor(sd);
            } catch (const std::exception& e) {
              // A thrown error becomes an ordinary failed outcome, so that result.set below is
              // still reached; without it the waiters would never wake.
              out = std::unexpected(std::string(e.what()));
            }
            check->result.set(std::move(out));
          },
          asio::detached);
    }
    auto outcome = co_await check->result.wait_until([](const auto& v) { return v.has_value(); });
    // A failure is not kept for the rest of the lifetime: the entry goes and the next caller asks
    // the engine again. The generation test spares an entry that another caller has put in since.
    if (!*outcome) {
      std::lock_guard lk(live.mutex);
      if (live.entry && live.entry->generation == generation) live.entry.reset();
    }
    co_return std::move(*outcome);
  }

  // Cancels the countdown so that it cannot stop the sidecar under a job being prepared. The
  // waiting task then wakes with an error code and ends without unloading.
  void abort_idle_unload() {
    std::lock_guard lk(idle.mutex);
    if (idle.pending) {
      idle.pending->cancel();
      idle.pending.reset();
    }
  }

  // Starts the countdown after which an unused sidecar is stopped. job_task calls it once no job
  // is active; the manifest is read again here, so the limit is that of the version installed now.
  asio::awaitable<void> arm_idle_unload(std::string sidecar_id) {
    auto inst = co_await installed_check();
    if (!inst || !inst->manifest.executable || !inst->manifest.executable->idle_unload_minutes) co_return;
    double minutes = *inst->manifest.executable->idle_unload_minutes;
    // Written as !(minutes > 0) so that NaN, which fails every comparison, is refused together
    // with zero and negative values. Refusal means the sidecar stays loaded.
    if (!(minutes > 0) || !std::isfinite(minutes) || minutes > 1e9) co_return;
    // Fractions of a minute count: 0.5 minutes become 30,000,000,000 ns, or 30 seconds.
    auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(minutes * 60e9));
    auto timer = std::make_shared<asio::steady_timer>(rt().executor(), duration);
    std::uint64_t generation;
    {
      std::lock_guard lk(idle.mutex);
      // A newer countdown replaces the older one, so idle time is measured from the job that ended
      // last.
      if (idle.pending) idle.pending->cancel();
      generation = ++idle.generation;
      idle.pending = timer;
    }
    auto keep = impl_keepalive.lock();
    asio::co_spawn(
        rt().executor(),
        [keep, timer, generation, sidecar_id]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;  // aborted by a newer arming or a job's prepare step
          {
            std::lock_guard lk(keep->idle.mutex);
            // Clears only its own timer. If another arming has raised the generation meanwhile,
            // `pending` belongs to that one and must stay cancellable.
            if (keep->idle.pending && keep->idle.generation == generation) keep->idle.pending.reset();
          }
          // A job may have begun without having reached abort_idle_unload in prepare yet. Asking
          // the table here keeps the sidecar up for it.
          if (has_active_job(keep->table)) co_return;
          co_await keep->host->stop_plugin_sidecar(sidecar_id);
        },
        asio::detached);
  }

  // The request goes out with the job's abort flag under the request
  // deadline and the job-answer cap; a cancel request without the flag and
  // with its own shorter deadline.
  asio::awaitable<std::expected<Value, JobError>> engine_request(
      std::string sidecar_id, std::string method, std::string path, std::optional<Value> body,
      std::shared_ptr<sidecar::SidecarAbortFlag> abort, std::chrono::milliseconds timeout) {
    sidecar::SidecarRequest req;
    req.method = method;
    req.path = path;
    if (body) req.json(*body);
    req.timeout = timeout;
    req.max_response_bytes = kJobAnswerCap;
    req.abort = std::move(abort);
    auto transport = host->sidecar_transport();
    auto answer = co_await transport->send_buffered(sidecar_id, std::move(req));
    // Failures of the transport and answers that are not JSON share "engine_error". A refused HTTP
    // status gets its code from the method: a GET of "/v2/jobs/7" answered 503 gives "poll_failed"
    // and "/v2/jobs/7 answered HTTP 503".
    if (!answer) co_return std::unexpected(JobError{"engine_error", answer.error().text()});
    if (!answer->is_success())
      co_return std::unexpected(JobError{method == "GET" ? "poll_failed" : "post_failed",
                                         path + " answered HTTP " + std::to_string(answer->status)});
    auto value = json::parse(answer->body);
    if (!value) co_return std::unexpected(JobError{"engine_error", value.error().text()});
    co_return std::move(*value);
  }

  // Asks the engine to drop a job. The outcome is at most logged, never returned, because the
  // job's own error has been decided elsewhere and a failed cancel must not replace it.
  asio::awaitable<void> send_cancel(std::string sidecar_id, std::string engine_job_id, bool log) {
    std::string method = "POST";
    std::string path = "/v2/jobs/" + encode(engine_job_id) + "/cancel";
    std::optional<Value> body = Value(json::Object{});
    // Deliberately empty: the slot's flag is usually set by the time a cancel is sent, and passing
    // it would end this request as well.
    std::shared_ptr<sidecar::SidecarAbortFlag> no_abort;
    auto r = co_await engine_request(sidecar_id, method, path, body, no_abort, options.settings.cancel_timeout);
    if (log)
      storage::log_info("vorel_core::engine_v2", "engine job cancel after a failed run",
                        {{"id", sidecar_id}, {"outcome", r ? std::string("ok") : r.error().message}});
  }

  // Brings the sidecar to a state in which a job can be posted and builds the recipe for it. The
  // checks that need no running engine come first, so a missing or badly described plugin fails
  // without a start.
  asio::awaitable<std::expected<PreparedJob, std::string>> prepare(const GenerateRequest& request) {
    auto inst = co_await installed_check();
    if (!inst) co_return std::unexpected(inst.error());
    auto signed_d = co_await load_signed(*inst);
    if (!signed_d) co_return std::unexpected(signed_d.error());
    // Must come before running_port: a countdown that ended between the two would stop a sidecar
    // just found running.
    abort_idle_unload();
    if (!running_port()) {
      auto started = co_await host->start_plugin_sidecar(inst->manifest);
      if (!started) co_return std::unexpected(started.error());
    }
    // Has to follow the start, since the descriptor is fetched from the running sidecar and the
    // cache key contains its port.
    auto live_d = co_await check_live(*inst);
    if (!live_d) co_return std::unexpected(live_d.error());
    // The recipe is checked against what the engine offers now, the live descriptor, but carries
    // the hash of the signed one, which identifies the installed file.
    RecipeContextV2 ctx{plugin_id, inst->version, (*signed_d)->descriptor_hash, *live_d};
    auto recipe = build_v2_recipe(request, ctx);
    if (!recipe) co_return std::unexpected(recipe.error());
    co_return PreparedJob{std::move(*recipe), *signed_d, std::move(*live_d), plugin_id, inst->version,
                          plugin_id};
  }

  // Looks for a stop or cancel between steps. A stop's own error goes before the plain cancel, the
  // same order fail_job uses when it stores the final error.
  static std::optional<JobError> check_job_stop(EngineJobSlot& slot) {
    std::lock_guard lk(slot.mutex);
    if (slot.stop_error) return slot.stop_error;
    if (slot.cancelled) return JobError{"job_cancelled", "engine job stopped"};
    return std::nullopt;
  }

  struct RunOutcome {
    std::optional<JobError> error;
    // When true the engine has already ended the job itself, so job_task sends no cancel request.
    bool engine_reported_end = false;  // the engine's own error or cancelled
  };

  // The job from start to finish. Every early exit returns a RunOutcome and leaves the cleaning up
  // to job_task; an empty outcome means the track is imported, recorded and marked Done.
  asio::awaitable<RunOutcome> run_job(std::shared_ptr<EngineJobTable> table, std::string job_id,
                                      std::shared_ptr<EngineJobSlot> slot, GenerateRequest request,
                                      std::filesystem::path staging) {
    const auto& settings = table->settings();
    auto fail = [](std::string code, std::string message) {
      return RunOutcome{JobError{std::move(code), std::move(message)}, false};
    };
    auto prepared = co_await prepare(request);
    if (!prepared) co_return fail("engine_error", prepared.error());
    {
      std::lock_guard lk(slot->mutex);
      // Published as soon as it is known: cancel_job and stop_active_job need it to address the
      // engine, and job_task needs it to arm the idle unload.
      slot->sidecar_id = prepared->sidecar_id;
    }
    // Starting the sidecar can take a while. A stop that came during prepare ends the job here,
    // before the engine has heard of it.
    if (auto stop = check_job_stop(*slot)) co_return RunOutcome{stop, false};
    auto made = co_await runtime::spawn_blocking(rt(), [&]() -> std::optional<std::string> {
      std::error_code ec;
      // The folder must exist before the post, because the body names it as the place for the
      // engine's outputs. A folder that is already there is no error.
      std::filesystem::create_directories(staging, ec);
      if (ec) return ec.message();
      return std::nullopt;
    });
    if (made) co_return fail("engine_error", *made);
    table->update_job_state(job_id, contract::JobStatus::Queued, std::nullopt);

    json::Object body;
    body.push_back("recipe", engine_api::write_recipe_v2(prepared->recipe));
    body.push_back("staging", staging.string());
    const std::string post = "POST", get = "GET", jobs_path = "/v2/jobs";
    std::optional<Value> post_body = Value(std::move(body));
    // A stop during the post waits up to the cancel limit for the answer:
    // the job the engine started is then cancelled below rather than left
    // running.
    asio::any_io_executor post_ex = co_await asio::this_coro::executor;
    SubmissionWake wake(post_ex, slot->abort, settings.cancel_timeout);
    auto posted = co_await engine_request(prepared->sidecar_id, post, jobs_path, post_body, wake.flag(),
                                          settings.request_timeout);
    wake.disarm();
    if (!posted) co_return RunOutcome{posted.error(), false};
    if (posted->is_null()) co_return fail("engine_error", "Cannot read properties of null (reading 'jobId')");
    const Value* jid = posted->find("jobId");
    if (!jid || !jid->is_string() || jid->as_string().empty())
      co_return fail("bad_response", "engine did not return a job id");
    std::string engine_job_id = jid->as_string();
    bool stop_noted;
    {
      std::lock_guard lk(slot->mutex);
      // The id is stored and the marks are read under one lock. A stop that came earlier found no
      // engine job id and sent nothing, so stop_noted makes this coroutine send the cancel; a
      // later one finds the id and sends its own.
      slot->engine_job_id = engine_job_id;
      stop_noted = slot->cancelled || slot->stop_error.has_value();
    }
    const std::string job_path = "/v2/jobs/" + encode(engine_job_id);
    if (stop_noted) {
      const std::string cancel_path = job_path + "/cancel";
      std::optional<Value> empty = Value(json::Object{});
      std::shared_ptr<sidecar::SidecarAbortFlag> no_abort;
      auto c = co_await engine_request(prepared->sidecar_id, post, cancel_path, empty, no_abort,
                                       settings.cancel_timeout);
      if (!c) co_return RunOutcome{c.error(), false};
    }

    table->update_job_state(job_id, contract::JobStatus::Synth, 0.0);
    // With the default of 1,200,000 ms, a loop entered at clock 5,000 has its deadline at
    // 1,205,000. A poll may still begin at that very value; at 1,205,001 the job fails with
    // "timeout".
    const std::uint64_t deadline = settings.clock() + settings.poll_timeout_ms;
    std::vector<Phase> phases;
    std::optional<engine_api::EngineJobStateV2> done;
    while (!done) {
      if (auto stop = check_job_stop(*slot)) co_return RunOutcome{stop, false};
      std::uint64_t now = settings.clock();
      if (now > deadline) co_return fail("timeout", "engine job timed out");
      std::optional<Value> no_body;
      auto answer = co_await engine_request(prepared->sidecar_id, get, job_path, no_body, slot->abort,
                                            settings.request_timeout);
      if (!answer) co_return RunOutcome{answer.error(), false};
      // Checked against the live descriptor, so from here on the loop can rely on the shape of the
      // state, for example on `error` being present when the status is Error.
      auto state = engine_api::validate_job_state_json(*answer, &prepared->live);
      if (!state)
        co_return fail("bad_job_state", state.error().empty() ? "invalid state" : state.error().front());
      now = settings.clock();
      // Counted before this answer's phase is added, so the Done case can tell the phases known
      // earlier from one that came with the final answer.
      std::size_t before = phases.size();
      if (state->phase && !state->phase->empty()) {
        // Only the latest phase is compared: a name that returns after another one opens a new
        // entry, so the list stays in time order.
        if (!phases.empty() && phases.back().name == *state->phase) {
          phases.back().last_seen = now;
        } else {
          phases.push_back(Phase{*state->phase, now, now});
        }
      }
      switch (state->status) {
        case engine_api::EngineJobStatusV2::Queued:
        case engine_api::EngineJobStatusV2::Running: {
          table->update_job_state(job_id,
                                  state->status == engine_api::EngineJobStatusV2::Queued
                                      ? contract::JobStatus::Queued
                                      : contract::JobStatus::Synth,
                                  state->progress);
          auto ex = co_await asio::this_coro::executor;
          // This pause does not watch the abort flag. A stop during it is seen at the top of the
          // loop, up to one poll interval later, 500 ms by default.
          asio::steady_timer t(ex, settings.poll_interval);
          co_await t.async_wait(asio::use_awaitable);
          break;
        }
        case engine_api::EngineJobStatusV2::Error:
          co_return RunOutcome{JobError{state->error->code, state->error->message}, true};
        case engine_api::EngineJobStatusV2::Cancelled:
          co_return RunOutcome{JobError{"job_cancelled", "engine reported the job cancelled"}, true};
        case engine_api::EngineJobStatusV2::Done:
          // The last phase lasts until Done is seen. With "load" at 1,000 and 1,500, "decode" at
          // 2,000 and a Done without a phase at 2,500, `before` is 2 and "decode" ends at 2,500;
          // otherwise the record would end at 2,000.
          if (before > 0) phases[before - 1].last_seen = now;
          done = std::move(*state);
          break;
      }
    }

    table->update_job_state(job_id, contract::JobStatus::Finishing, std::nullopt);
    auto op = require_generate_operation(prepared->live);
    if (!op) co_return fail("engine_error", op.error());
    // Null when the engine sent no outputs at all; the validator receives that case too and
    // decides on it.
    const Value* raw_outputs = done->outputs ? &*done->outputs : nullptr;
    auto outputs = engine_api::validate_job_outputs_json(raw_outputs, **op);
    if (!outputs) co_return fail("bad_outputs", outputs.error().empty() ? "invalid outputs" : outputs.error().front());
    bool has_mix = false;
    for (const auto& o : *outputs)
      if (o.role == EngineOutputRoleV2::Mix) has_mix = true;
    // Tested before any file is opened. The reading step below relies on it, as it looks up the
    // mix without asking whether it is there.
    if (!has_mix) co_return fail("no_mix", "engine returned no mix output");

    // Each output is opened once beneath the staging folder; its type, size
    // and bytes all come from that one open file.
    struct Read {
      std::optional<JobError> error;
      std::vector<std::uint8_t> mix;
      std::optional<std::vector<std::uint8_t>> preview;
    };
    auto read = co_await runtime::spawn_blocking(rt(), [&staging, &outputs]() -> Read {
      Read out;
      // One open descriptor per role, owned by this map until close_all. All outputs are opened
      // and checked before the first byte is read, so one bad output fails the take without
      // reading the others.
      std::map<EngineOutputRoleV2, int> fds;
      auto close_all = [&] {
        for (auto& [r, fd] : fds) ::close(fd);
        fds.clear();
      };
      for (const auto& o : *outputs) {
        auto fd = open_staged_output(staging, o.path);
        if (!fd) {
          close_all();
          out.error = fd.error();
          return out;
        }
        // When a role is listed twice, the later output wins; the earlier descriptor is closed
        // here, since overwriting the map entry would leak it.
        if (auto it = fds.find(o.role); it != fds.end()) ::close(it->second);
        fds[o.role] = *fd;
      }
      auto slurp = [](int fd, std::vector<std::uint8_t>& bytes) -> std::optional<std::string> {
        std::uint8_t buf[65536];
        while (true) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0) {
            if (errno == EINTR) continue;
            return std::system_category().message(errno);
          }
          if (n == 0) return std::nullopt;
          bytes.insert(bytes.end(), buf, buf + n);
          // The size was checked at opening, but a file can still grow while it is read. Counting
          // the bytes stops the read at most one 64 KiB buffer past the cap.
          if (bytes.size() > kOutputCap) return std::string("engine output exceeds the size cap");
        }
      };
      if (auto e = slurp(fds[EngineOutputRoleV2::Mix], out.mix)) out.error = JobError{"engine_error", *e};
      if (!out.error && fds.count(EngineOutputRoleV2::Preview)) {
        out.preview.emplace();
        if (auto e = slurp(fds[EngineOutputRoleV2::Preview], *out.preview))
          out.error = JobError{"engine_error", *e};
      }
      close_all();
      return out;
    });
    if (read.error) co_return RunOutcome{read.error, false};
    // Parsed before the import, so bytes that are not a readable WAV never become a track.
    auto facts = media::parse_wav_facts(read.mix);
    if (!facts) co_return fail("engine_error", media::fmt_wav_error(facts.error()));
    ImportedTake take{std::move(read.mix), *facts, request, prepared->plugin_id, prepared->plugin_version,
                      job_id};
    // Comes before the preview and the provenance because both are stored under the track id it
    // returns.
    auto track = co_await host->import_take(std::move(take));
    if (!track) co_return fail("engine_error", track.error());
    std::optional<std::string> preview_output;
    if (read.preview) {
      // Parsed only to refuse a broken preview; its facts are not used further.
      auto pf = media::parse_wav_facts(*read.preview);
      if (!pf) co_return fail("engine_error", media::fmt_wav_error(pf.error()));
      auto wrote = co_await host->write_track_preview(*track, EngineOutputRoleV2::Preview, std::move(*read.preview));
      if (!wrote) co_return fail("engine_error", wrote.error());
      // The dispatch record names the preview only if the host really wrote it.
      if (*wrote) preview_output = "preview.wav";
    }
    // Provenance: the dispatch record and the request as the engine ran it.
    std::uint64_t finished = phases.empty() ? settings.clock() : phases.back().last_seen;
    std::uint64_t started = phases.empty() ? finished : phases.front().first_seen;
    contract::GenerationRecord record;
    record.job_id = job_id;
    record.request = request;
    record.started_at = static_cast<std::int64_t>(started);
    record.finished_at = static_cast<std::int64_t>(finished);
    record.resolved_synth_text = render_dispatch_record(prepared->recipe, prepared->live, preview_output);
    // Rebuilt from the recipe, not from the request, so the record shows the values that were sent
    // to the engine beside those the user queued. A recipe without a duration is recorded as 0.
    GenerateRequest effective;
    effective.prompt = prepared->recipe.prompt.value_or("");
    effective.preset = prepared->recipe.profile_id;
    effective.duration_sec = prepared->recipe.target_duration_sec.value_or(0);
    effective.seed = prepared->recipe.seed;
    effective.lyrics = prepared->recipe.lyrics;
    record.effective_request = contract::write_generate_request(effective).as_object();
    record.engine = contract::GenerationRecordEngine{prepared->plugin_id, prepared->plugin_version};
    auto recorded = co_await host->record_take_provenance(*track, std::move(record));
    if (!recorded) co_return fail("engine_error", recorded.error());
    // Last on purpose: whoever sees Done can rely on the track, its preview and its provenance
    // being stored.
    table->update_job_state(job_id, contract::JobStatus::Done, std::nullopt,
                            contract::JobResult{*track, "wav", std::nullopt, {}});
    co_return RunOutcome{};
  }

  // Wraps run_job and does what must happen however it ends. The order matters: cancel at the
  // engine, store the error, remove the staging folder, free the job, then arm the idle unload.
  asio::awaitable<void> job_task(std::shared_ptr<EngineJobTable> table, std::string job_id,
                                 GenerateRequest request) {
    auto slot = table->find_active_slot(job_id);
    // A stand-alone slot lets the steps below run unchanged when the table has none for this job.
    if (!slot) slot = std::make_shared<EngineJobSlot>();
    const auto staging = host->staging_root() / job_id;
    RunOutcome outcome;
    bool crashed = false;
    // co_await is not allowed inside a catch handler, so the handlers only note the outcome and
    // the cancel request is sent after them.
    try {
      outcome = co_await run_job(table, job_id, slot, std::move(request), staging);
    } catch (const std::exception& e) {
      crashed = true;
      outcome = RunOutcome{JobError{"engine_error", e.what()}, false};
    } catch (...) {
      crashed = true;
      outcome = RunOutcome{JobError{"engine_error", "background task failed"}, false};
    }
    (void)crashed;
    if (outcome.error) {
      // A run that failed while the engine still holds the job would leave
      // the next take colliding with it: cancel it once. A user's cancel or
      // a stop sent its own already.
      std::optional<std::string> sidecar_id, engine_job_id;
      bool stopped;
      {
        std::lock_guard lk(slot->mutex);
        sidecar_id = slot->sidecar_id;
        engine_job_id = slot->engine_job_id;
        stopped = slot->cancelled || slot->stop_error.has_value();
      }
      // All four conditions are needed. A timeout or a bad output passes them and is cancelled; an
      // engine-reported error, a user's stop, or a failure before the post answered with an id
      // does not.
      if (!outcome.engine_reported_end && !stopped && sidecar_id && engine_job_id) {
        try {
          co_await send_cancel(*sidecar_id, *engine_job_id, true);
        } catch (...) {
        }
      }
      table->fail_job(job_id, *slot, *outcome.error);
    }
    // The job is still active here, so begin_job refuses a new take until the folder is gone. A
    // failed removal is ignored, and clear_staging_root can pick up what is left.
    co_await runtime::spawn_blocking(rt(), [&] {
      std::error_code ec;
      std::filesystem::remove_all(staging, ec);
    });
    // True means nothing else is running, the condition for starting the countdown; a job without
    // a sidecar id never got through prepare and arms nothing.
    bool idle = table->finish_job(job_id);
    std::optional<std::string> sidecar_id;
    {
      std::lock_guard lk(slot->mutex);
      sidecar_id = slot->sidecar_id;
    }
    if (idle && sidecar_id) {
      try {
        co_await arm_idle_unload(*sidecar_id);
      } catch (...) {
      }
    }
  }

  // Refers to its own object, and is weak because a shared pointer here would keep Impl alive for
  // ever. Detached tasks lock it to obtain their share.
  std::weak_ptr<Impl> impl_keepalive;
};

std::shared_ptr<EngineV2Driver> EngineV2Driver::create(std::string plugin_id,
                                                       std::shared_ptr<EngineV2Host> host,
                                                       DriverOptions options) {
  // The constructor is private, which std::make_shared cannot reach, so the object is made with
  // new inside this member.
  std::shared_ptr<EngineV2Driver> d(new EngineV2Driver());
  d->plugin_id_ = plugin_id;
  d->provider_id_ = "engine-v2:" + plugin_id;
  // Copies the settings, and must therefore stand before the options are moved into Impl below.
  d->table_ = std::make_shared<EngineJobTable>(options.settings);
  d->impl_ = std::make_shared<Impl>();
  d->impl_->plugin_id = plugin_id;
  d->impl_->provider_id = d->provider_id_;
  d->impl_->host = std::move(host);
  d->impl_->options = std::move(options);
  d->impl_->table = d->table_;
  // Can only be set once the shared pointer exists, and must be set before the first operation,
  // since the live check and the idle countdown lock it.
  d->impl_->impl_keepalive = d->impl_;
  return d;
}

std::optional<std::string> EngineV2Driver::check_request(const json::Value& request) const {
  return check_request_for_v2(request);
}

std::optional<std::string> EngineV2Driver::plan_comparison(const GenerateRequest&,
                                                           const GenerateRequest&) const {
  return std::string(kNoComparisons);
}

std::optional<std::string> EngineV2Driver::check_request_shape(const json::Value& request) {
  return check_request_basics(request);
}

// The same test as installed_check in a plain function, which lets start_take use it without being
// a coroutine.
std::optional<std::string> EngineV2Driver::selected_engine_id() {
  auto version = impl_->host->active_plugin_version(plugin_id_);
  if (!version) return std::nullopt;
  auto manifest = impl_->host->load_plugin_manifest(plugin_id_, *version);
  if (!manifest || !plugins::is_engine_v2(*manifest)) return std::nullopt;
  return plugin_id_;
}

asio::awaitable<std::expected<GenerateRequest, std::string>> EngineV2Driver::prepare_request(
    GenerateRequest request) {
  auto impl = impl_;
  auto inst = co_await impl->installed_check();
  if (!inst) co_return std::unexpected(inst.error());
  auto signed_d = co_await impl->load_signed(*inst);
  if (!signed_d) co_return std::unexpected(signed_d.error());
  // Normalized against the signed descriptor, so a request can be prepared while the sidecar is
  // down. The live descriptor is applied later, when prepare builds the recipe.
  co_return normalize_v2_request(request, (*signed_d)->descriptor);
}

asio::awaitable<std::expected<std::pair<GenerateRequest, GenerateRequest>, std::string>>
EngineV2Driver::prepare_comparison(GenerateRequest, engine_api::ComparisonVariant) {
  co_return std::unexpected(std::string(kNoComparisons));
}

// Refuses what can be refused at once and returns the job id without waiting for the engine.
// Failures after that point appear in the job's state, not in this result.
std::expected<std::string, std::string> EngineV2Driver::start_take(GenerateRequest request,
                                                                   std::optional<std::string> blueprint) {
  if (blueprint) return std::unexpected(std::string(kNoComparisons));
  // The checks work on the JSON form, so the typed request is written back to JSON and passes the
  // same gate as one that arrives as JSON.
  Value json_request = contract::write_generate_request(request);
  if (auto refusal = check_request_for_v2(json_request)) return std::unexpected(*refusal);
  if (!selected_engine_id()) return std::unexpected(std::string(kNotInstalled));
  auto impl = impl_;
  asio::co_spawn(
      impl->rt().executor(),
      [impl, prompt = request.prompt]() -> asio::awaitable<void> {
        co_await impl->host->remember_prompt(prompt);
      },
      asio::detached);
  // From here the job is reserved, and a second take is refused until finish_job. No fallible
  // check follows in this function, so the reservation always passes to the job task.
  auto id = table_->begin_job();
  if (!id) return std::unexpected(id.error());
  auto table = table_;
  asio::co_spawn(
      impl->rt().executor(),
      [impl, table, job_id = *id, request = std::move(request)]() mutable -> asio::awaitable<void> {
        co_await impl->job_task(table, job_id, std::move(request));
      },
      [impl, table, job_id = *id](std::exception_ptr e) {
        // The job task ended abnormally: the slot must still be freed.
        if (e && table->has_active_job()) {
          auto slot = table->find_active_slot(job_id);
          if (slot) table->fail_job(job_id, *slot, JobError{"engine_error", "background task failed"});
          table->finish_job(job_id);
        }
      });
  return *id;
}

std::expected<contract::JobState, std::string> EngineV2Driver::job_state(std::string_view job_id) {
  return table_->job_state(std::string(job_id));
}

asio::awaitable<std::optional<contract::JobState>> EngineV2Driver::wait_job(std::string job_id) {
  auto table = table_;
  co_return co_await table->wait_for_job(std::move(job_id));
}

// Marks the job first and then tells the engine, if both ids are known. Before that there is
// nothing to address, and run_job acts on the mark itself. Success is returned for an unknown job
// as well.
asio::awaitable<std::expected<void, std::string>> EngineV2Driver::cancel_job(std::string job_id) {
  auto impl = impl_;
  auto stopped = table_->mark_cancelled(job_id);
  if (stopped && stopped->sidecar_id && stopped->engine_job_id)
    co_await impl->send_cancel(*stopped->sidecar_id, *stopped->engine_job_id, false);
  co_return std::expected<void, std::string>();
}

// Like cancel_job, but for whichever job is active and with an error of the caller's choosing.
// Returns that job's id, or nullopt when there was nothing to stop.
asio::awaitable<std::optional<std::string>> EngineV2Driver::stop_active_job(std::string code,
                                                                           std::string message) {
  auto impl = impl_;
  auto stopped = table_->stop_active(std::move(code), std::move(message));
  if (!stopped) co_return std::nullopt;
  if (stopped->sidecar_id && stopped->engine_job_id)
    co_await impl->send_cancel(*stopped->sidecar_id, *stopped->engine_job_id, false);
  co_return stopped->job_id;
}

// Describes the engine for display without ever starting it. Problems are returned in
// runtime_error with the fields filled so far, not as a failed result, so the page can still show
// the engine.
asio::awaitable<std::expected<contract::EngineInfo, std::string>> EngineV2Driver::engine_info() {
  auto impl = impl_;
  contract::EngineInfo info;
  info.id = plugin_id_;
  auto inst = co_await impl->installed_check();
  if (!inst) {
    info.runtime_error = inst.error();
    co_return info;
  }
  info.running = impl->running_port().has_value();
  info.starts_on_demand = true;
  auto signed_d = co_await impl->load_signed(*inst);
  if (!signed_d) {
    info.runtime_error = signed_d.error();
    co_return info;
  }
  // The signed descriptor serves while the sidecar is down. When it runs, the live one takes its
  // place, since it may offer less than was signed.
  EngineDescriptorV2 chosen = (*signed_d)->descriptor;
  if (info.running) {
    auto live = co_await impl->check_live(*inst);
    if (!live) {
      info.runtime_error = live.error();
      co_return info;
    }
    chosen = std::move(*live);
  }
  auto view = engine_operation_view(chosen);
  auto op = require_generate_operation(chosen);
  if (!view || !op) {
    info.runtime_error = view ? op.error() : view.error();
    co_return info;
  }
  for (const auto& p : chosen.profiles) {
    const auto& ids = (*op)->profile_ids;
    // Profiles the descriptor lists but music.generate does not name are left out.
    if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) continue;
    contract::EngineProfileView pv;
    pv.id = p.id;
    pv.name = p.label;
    pv.kind = "validated";
    // The bare model id stands in case no model matches. With a match the revision is added:
    // "base" at revision "r3" becomes "base@r3".
    pv.synth_model = p.model_id;
    for (const auto& m : chosen.models)
      if (m.id == p.model_id) pv.synth_model = m.id + "@" + m.revision;
    // The values from here to fixed_recipe are constants, the same for each profile, and are not
    // read from the descriptor.
    pv.steps = {1, 1, 1};
    pv.guidance = {1, 1, 1};
    pv.shift = 0;
    pv.solver = "euler";
    pv.fixed_recipe = true;
    info.profiles.push_back(std::move(pv));
  }
  info.capabilities = std::move(*view);
  contract::EngineCapabilitiesView rt;
  rt.version = inst->version;
  for (const auto& m : chosen.models) rt.synth_models.push_back(m.id + "@" + m.revision);
  // The first model in the descriptor's order is the default; without models the text is empty.
  rt.default_synth_model = rt.synth_models.empty() ? "" : rt.synth_models.front();
  info.runtime = std::move(rt);
  co_return info;
}

// Writes an array holding a single object. Optional values that the recipe lacks are left out
// rather than written as null, and the key order is the order of the calls below.
std::string render_dispatch_record(const EngineRecipeV2& recipe, const EngineDescriptorV2& d,
                                   const std::optional<std::string>& preview_output) {
  json::Object o;
  o.push_back("operation", std::string(engine_api::wire_text(recipe.operation)));
  o.push_back("provider_id", recipe.provider_id);
  o.push_back("plugin_version", recipe.plugin_version);
  o.push_back("descriptor_hash", recipe.descriptor_hash);
  o.push_back("engine_family", d.engine_family);
  o.push_back("profile_id", recipe.profile_id);
  for (const auto& p : d.profiles)
    if (p.id == recipe.profile_id)
      for (const auto& m : d.models)
        if (m.id == p.model_id) {
          o.push_back("model_id", m.id);
          o.push_back("model_revision", m.revision);
        }
  if (recipe.advanced) {
    json::Object adv;
    for (const auto& [k, v] : *recipe.advanced) adv.push_back(k, contract::write_advanced_value(v));
    // The settings are stored as JSON text inside a string, not as a nested object: a setting
    // "steps" of 20 is kept as the text {"steps":20}.
    o.push_back("advanced", engine_value_text(Value(std::move(adv))));
  }
  if (preview_output && !preview_output->empty()) o.push_back("preview_output", *preview_output);
  if (recipe.target_duration_sec) o.push_back("target_duration_sec", Value::from_f64(*recipe.target_duration_sec));
  if (recipe.seed) o.push_back("seed", static_cast<std::uint64_t>(*recipe.seed));
  if (recipe.common && recipe.common->bpm) o.push_back("bpm", Value::from_f64(*recipe.common->bpm));
  // engine_value_text writes whole fractions as integers, so a target duration of 90.0 appears as
  // 90.
  return "[" + engine_value_text(Value(std::move(o))) + "]";
}

// Opens first and checks afterwards on the open file, so the file that was checked is the one that
// is read even if its name is replaced meanwhile. On success the caller owns the descriptor and
// must close it.
std::expected<int, JobError> open_staged_output(const std::filesystem::path& staging,
                                                const std::string& relative) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(JobError{"engine_error", std::system_category().message(errno)});
  open_how how{};
  // O_NONBLOCK: a pipe the engine left there must not hold the open.
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The kernel itself keeps the path below `dir`, links in the middle included. A path such as
  // "../x" fails with EXDEV, which becomes "output_escaped" below.
  how.resolve = RESOLVE_BENEATH;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  // Saved at once, because the close that follows may change errno.
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (err == EXDEV) return std::unexpected(JobError{"output_escaped", "engine output escaped its staging directory"});
    // What O_NOFOLLOW reports when the last part of the path is a symbolic link.
    if (err == ELOOP) return std::unexpected(JobError{"output_escaped", "engine output is not an ordinary file"});
    return std::unexpected(JobError{"engine_error", std::system_category().message(err)});
  }
  // Yields the status of the open file, from which both the type and the size are judged. From
  // here each failing path has to close fd.
  auto settled = storage::settle_regular_file(fd);
  if (!settled) {
    ::close(fd);
    if (storage::is_not_regular_file(settled.error()))
      return std::unexpected(JobError{"output_escaped", "engine output is not an ordinary file"});
    return std::unexpected(JobError{"engine_error", settled.error().text()});
  }
  const struct stat& st = *settled;
  // Exactly 268,435,456 bytes (256 MiB) still pass; one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kOutputCap) {
    ::close(fd);
    return std::unexpected(JobError{"output_too_large", "engine output exceeds the size cap"});
  }
  return fd;
}

ClearedStaging clear_staging_root(const std::filesystem::path& root, const std::vector<std::string>& keep) {
  namespace fs = std::filesystem;
  ClearedStaging out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that is missing or cannot be opened gives an empty result without a failure entry, so a
  // first start with no staging folder is not reported.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.failures.emplace_back(root, ec.message());
      break;
    }
    const fs::path p = it->path();
    std::string name = p.filename().string();
    // rfind with position 0 tests for the beginning only: "engine-actions-probe-7" is kept,
    // "old-engine-actions-probe" is removed.
    if (std::find(keep.begin(), keep.end(), name) != keep.end() || name.rfind("engine-actions-probe", 0) == 0)
      continue;
    std::error_code e2;
    // Looks at the entry itself, so a link to a folder counts as a link and takes the single
    // remove below, which leaves its target alone.
    auto st = fs::symlink_status(p, e2);
    if (e2) {
      out.failures.emplace_back(p, e2.message());
      continue;
    }
    if (st.type() == fs::file_type::directory) {
      fs::remove_all(p, e2);
    } else {
      fs::remove(p, e2);
    }
    if (e2) {
      // One stubborn entry is noted and the loop goes on with the rest.
      out.failures.emplace_back(p, e2.message());
    } else {
      out.removed.push_back(p);
    }
  }
  // Directory order is unspecified, so sorting gives the caller a stable list.
  std::sort(out.removed.begin(), out.removed.end());
  return out;
}

}  // namespace vorel::engine_v2
