/*
 * Connects callers to an ACE engine that runs as a sidecar: it checks and resolves generation
 * requests, starts jobs, follows them and stops them. The host says which engine is installed and
 * running, the engine's /props answer is cached and used to resolve requests, and the job client
 * owns the job table. start_take resolves nothing itself and refuses what fails the canonical
 * check, so a request normally goes through prepare_request or prepare_comparison first. Several
 * coroutines copy shared pointers into locals so that the objects outlive a suspension.
 */
#include "vorel/engine_ace/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/engine_ace/protocol.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/async_mutex.hpp"

namespace vorel::engine_ace {

using engine_api::GenerateRequest;

struct AceDriver::Impl {
  std::shared_ptr<EngineLibraryHost> host;
  asio::any_io_executor executor;
  AceDriverOptions options;
  std::shared_ptr<AceClock> clock;
  // Held across the whole /props request, so waiting has to suspend a coroutine instead of
  // blocking its thread.
  runtime::AsyncMutex props_lock;
  struct PropsEntry {
    std::string key;
    AceServerProps props;
    // Unix milliseconds on the driver's clock; the entry is stale as soon as the clock reaches
    // this value.
    std::int64_t expiry = 0;
  };
  std::optional<PropsEntry> props;  // read and written only under props_lock
  // Guards the seed source. A plain mutex is enough because resolve_with_props takes it only after
  // its last suspension.
  std::mutex seeds_mutex;
  std::shared_ptr<SeedSource> seeds;
};

// Clock, seed source and send function given in the options win over the defaults. The same clock
// serves the transport and the props cache, so a test clock drives both.
std::shared_ptr<AceDriver> AceDriver::create(std::shared_ptr<EngineLibraryHost> host, asio::any_io_executor executor,
                                             AceDriverOptions options) {
  std::shared_ptr<AceDriver> d(new AceDriver());
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->executor = executor;
  impl->clock = options.clock ? options.clock : system_ace_clock();
  impl->seeds = options.seeds ? options.seeds : std::make_shared<ThreadSeedSource>();
  AceJobClientConfig cfg;
  AceSend send;
  if (options.send) {
    send = *options.send;
  } else {
    // The Core's one transport, asked of the host for every request.
    std::weak_ptr<EngineLibraryHost> weak = host;
    // The weak pointer keeps this function from extending the host's life; a request sent after
    // the host is gone is answered with NotRunning.
    send = [weak](std::string id, sidecar::SidecarRequest req)
        -> asio::awaitable<std::expected<sidecar::SidecarResponse, sidecar::SidecarRequestError>> {
      auto h = weak.lock();
      if (!h) co_return std::unexpected(sidecar::SidecarRequestError{sidecar::SidecarRequestError::Kind::NotRunning, id});
      auto send = sidecar_send(h->sidecar_transport());
      co_return co_await send(std::move(id), std::move(req));
    };
  }
  cfg.transport = AceTransport{send, driver_ace_target(host), impl->clock, options.cancel_timeout_ms};
  cfg.library = host_library_adapter(host);
  cfg.id_source = options.id_source;
  cfg.executor = executor;
  cfg.poll_interval_ms = options.poll_interval_ms;
  cfg.lm_timeout_ms = options.lm_timeout_ms;
  cfg.synth_timeout_ms = options.synth_timeout_ms;
  // Moved last, because the lines above still read fields of options.
  impl->options = std::move(options);
  d->client_ = std::make_shared<AceJobClient>(std::move(cfg));
  d->impl_ = std::move(impl);
  return d;
}

std::optional<std::string> AceDriver::check_request(const json::Value& request) const {
  return check_ace_request_canonical(request);
}

bool AceDriver::accepts_blueprint(std::string_view blueprint) const { return check_ace_lm_output(blueprint); }

// prepare_comparison sets this same literal on the control, and ace_profiles_from_props uses it as
// a profile id, so the three should change together.
bool AceDriver::is_control_recipe(const GenerateRequest& request) const { return request.preset == "turbo-validated"; }

std::optional<std::string> AceDriver::plan_comparison(const GenerateRequest& control,
                                                      const GenerateRequest& candidate) const {
  return check_comparison_pair(control, candidate);
}

std::optional<std::string> AceDriver::selected_engine_id() {
  auto e = impl_->host->installed_engine();
  if (!e) return std::nullopt;
  return e->id;
}

std::optional<std::string> AceDriver::check_request_shape(const json::Value& request) {
  return check_ace_request_shape(request);
}

// Returns the engine's props from the cache or fetches them with one GET. Concurrent callers queue
// on the lock, so those that waited behind a successful fetch reuse its answer instead of sending
// their own. Failures are not cached: the next caller tries again.
asio::awaitable<std::expected<AceServerProps, std::string>> AceDriver::load_props_cached(InstalledAceEngine engine) {
  auto impl = impl_;
  auto status = impl->host->sidecar_status(engine.id);
  if (!status || !status->running) co_return std::unexpected(std::string(kEngineNotRunning));
  std::string key = engine.id + "@" + engine.version.value_or("") + ":" +
                    (status->port ? std::to_string(*status->port) : std::string("unknown"));
  auto guard = co_await impl->props_lock.lock();
  // Read after the lock is obtained, so time spent waiting counts against the cached entry's
  // expiry.
  std::int64_t now = impl->clock->now_unix_ms();
  if (impl->props && impl->props->key == key && now < impl->props->expiry) co_return impl->props->props;
  impl->props.reset();
  sidecar::SidecarRequest req;
  req.method = "GET";
  req.path = "/props";
  req.max_response_bytes = kPropsCap;
  req.timeout = std::chrono::milliseconds(impl->options.props_timeout_ms);
  auto send = client_->config().transport.send;
  auto answer = co_await send(engine.id, std::move(req));
  if (!answer) {
    if (answer.error().kind == sidecar::SidecarRequestError::Kind::Timeout)
      co_return std::unexpected(std::string(kPropsTimedOut));
    if (answer.error().kind == sidecar::SidecarRequestError::Kind::TooLarge)
      co_return std::unexpected(std::string("engine /props response is too large"));
    co_return std::unexpected(answer.error().text());
  }
  auto props = fetch_ace_props(*answer);
  if (!props) co_return std::unexpected(props.error());
  // The 30 seconds run from before the request was sent. With now at 100000 the entry serves until
  // 129999 and is fetched again at 130000.
  impl->props = Impl::PropsEntry{key, *props, now + 30'000};
  co_return std::move(*props);
}

namespace {

contract::EngineOperationView ace_operation_view() {
  contract::EngineOperationView v;
  v.protocol = 1;
  v.operation = "music.generate";
  v.lyrics = "ace-structured";
  v.auto_lyrics = v.styles = v.seed = v.native_tuning = true;
  v.common_controls = {"negativePrompt", "bpm", "keyscale", "timeSignature"};
  v.duration = contract::DurationRange{4, 240};
  v.outputs = {"mix"};
  return v;
}

}  // namespace

// Problems are reported inside the returned info, not as an error: no engine leaves it at its
// defaults, a stopped engine yields only the id, and a props failure fills runtime_error.
asio::awaitable<std::expected<contract::EngineInfo, std::string>> AceDriver::engine_info() {
  contract::EngineInfo info;
  auto engine = impl_->host->installed_engine();
  if (!engine) co_return info;
  info.id = engine->id;
  auto status = impl_->host->sidecar_status(engine->id);
  if (!status || !status->running) co_return info;
  info.running = true;
  auto props = co_await load_props_cached(*engine);
  if (!props) {
    info.runtime_error = props.error();
    co_return info;
  }
  auto profiles = ace_profiles_from_props(*props);
  info.runtime = ace_capabilities_from_props(*props);
  // The runtime details are already set here, so a caller still sees the models and version of an
  // engine that offers no usable profile.
  if (profiles.empty()) {
    info.runtime_error = std::string(kNoTurboProfile);
    co_return info;
  }
  info.profiles = std::move(profiles);
  info.capabilities = ace_operation_view();
  co_return info;
}

asio::awaitable<std::expected<GenerateRequest, std::string>> AceDriver::resolve_with_props(GenerateRequest request) {
  auto impl = impl_;
  auto engine = impl->host->installed_engine();
  if (!engine) co_return std::unexpected(std::string(kNoEngineInstalled));
  auto props = co_await load_props_cached(*engine);
  if (!props) co_return std::unexpected(props.error());
  // Taken after the props have arrived, so the mutex is never held while the coroutine is
  // suspended.
  std::lock_guard lk(impl->seeds_mutex);
  co_return resolve_ace_request(request, *props, *impl->seeds);
}

asio::awaitable<std::expected<GenerateRequest, std::string>> AceDriver::prepare_request(GenerateRequest request) {
  // Keeps the driver alive while the inner coroutine, which uses this object's members, is
  // suspended.
  auto self = shared_from_this();
  co_return co_await self->resolve_with_props(std::move(request));
}

// Builds two requests meant to differ only in their recipe. The control is resolved first and the
// candidate is copied from the result, so values the resolver filled in carry over; starting the
// candidate from the raw request could give it different ones.
asio::awaitable<std::expected<std::pair<GenerateRequest, GenerateRequest>, std::string>> AceDriver::prepare_comparison(
    GenerateRequest request, engine_api::ComparisonVariant comparison) {
  auto self = shared_from_this();
  GenerateRequest control = request;
  control.preset = "turbo-validated";
  contract::GenerateConfig c = control.config ? *control.config : contract::GenerateConfig{};
  c.steps = 8;
  c.guidance = 1.0;
  c.shift = 3.0;
  c.solver = contract::EngineSolver::Euler;
  // Drops the caller's model choice, leaving the synth model to be settled during resolution.
  c.synth_model.reset();
  control.config = std::move(c);
  auto resolved_control = co_await self->resolve_with_props(std::move(control));
  if (!resolved_control) co_return std::unexpected(resolved_control.error());
  GenerateRequest candidate = *resolved_control;
  candidate.preset = comparison.profile_id;
  candidate.config->steps = comparison.steps;
  candidate.config->guidance = comparison.guidance;
  // These three came from the control's recipe; clearing them leaves the resolver to settle them
  // for the candidate's own profile.
  candidate.config->shift.reset();
  candidate.config->solver.reset();
  candidate.config->synth_model.reset();
  auto resolved_candidate = co_await self->resolve_with_props(std::move(candidate));
  if (!resolved_candidate) co_return std::unexpected(resolved_candidate.error());
  if (auto e = check_comparison_pair(*resolved_control, *resolved_candidate)) co_return std::unexpected(*e);
  co_return std::pair(std::move(*resolved_control), std::move(*resolved_candidate));
}

// Does not wait for the audio: it validates, registers the job and returns its id. The checks come
// before the prompt is remembered, so a refused request is not counted.
std::expected<std::string, std::string> AceDriver::start_take(GenerateRequest request,
                                                              std::optional<std::string> blueprint) {
  json::Value encoded = contract::write_generate_request(request);
  if (auto e = check_ace_request_canonical(encoded)) return std::unexpected(*e);
  auto engine = impl_->host->installed_engine();
  if (!engine) return std::unexpected(std::string(kNoEngineInstalled));
  auto status = impl_->host->sidecar_status(engine->id);
  if (!status || !status->running) return std::unexpected(std::string(kEngineNotRunning));
  // The prompt is counted in the library's prompt list; its outcome does not matter.
  auto host = impl_->host;
  asio::co_spawn(
      impl_->executor,
      [host, prompt = request.prompt]() -> asio::awaitable<void> { (void)co_await host->remember_prompt(prompt); },
      asio::detached);
  auto id = client_->register_job(std::move(request), std::move(*engine), std::move(blueprint));
  if (!id) return std::unexpected(id.error().message);
  return *id;
}

std::expected<contract::JobState, std::string> AceDriver::job_state(std::string_view job_id) {
  return client_->table()->job_state(std::string(job_id));
}

asio::awaitable<std::optional<contract::JobState>> AceDriver::wait_job(std::string job_id) {
  auto table = client_->table();
  co_return co_await table->wait_for_job(std::move(job_id));
}

// The job is marked cancelled locally before the engine is told. The engine's answer is ignored
// and the result is success in every case, including when the table returns nothing to stop.
// Without an engine job id there is nothing to send.
asio::awaitable<std::expected<void, std::string>> AceDriver::cancel_job(std::string job_id) {
  auto client = client_;
  auto stopped = client->table()->mark_cancelled(job_id);
  if (stopped && stopped->engine_job_id && !stopped->engine_job_id->empty()) {
    // Noted before the request goes out, so the client already knows of the cancel while the send
    // is suspended.
    client->note_cancel_sent(job_id, *stopped->engine_job_id);
    AceTransport transport = client->config().transport;
    (void)co_await cancel_ace_job(transport, *stopped->engine_job_id);
  }
  co_return std::expected<void, std::string>{};
}

// Works like cancel_job but lets the table pick the job and records the given code and message.
// Returns the id of the stopped job, or nothing if the table had none to stop.
asio::awaitable<std::optional<std::string>> AceDriver::stop_active_job(std::string code, std::string message) {
  auto client = client_;
  auto stopped = client->table()->stop_active(std::move(code), std::move(message));
  if (!stopped) co_return std::nullopt;
  if (stopped->engine_job_id && !stopped->engine_job_id->empty()) {
    client->note_cancel_sent(stopped->job_id, *stopped->engine_job_id);
    AceTransport transport = client->config().transport;
    (void)co_await cancel_ace_job(transport, *stopped->engine_job_id);
  }
  co_return stopped->job_id;
}

std::optional<std::string> AceDriver::job_note(std::string_view job_id) {
  return client_->blueprint_of(std::string(job_id));
}

}  // namespace vorel::engine_ace
