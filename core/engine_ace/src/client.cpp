/*
 * Runs a take from registration to its end on the ACE server. Registering claims the job table's
 * slot and spawns a detached coroutine, which goes through the language-model, synthesis and
 * finishing phases; each server stage is submitted, then polled, and the audio and its evidence go
 * to the library last. Failures travel back up to run_ace_take, which cancels a server job still
 * in flight, publishes the error and retires the job. A stop reaches the take through the job
 * handle, whose lock decides which side sends the cancel; the client's mutex guards the blueprints
 * and the notes of cancels sent.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <mutex>

#include "vorel/engine_ace/driver.hpp"
#include "vorel/engine_ace/evidence.hpp"
#include "vorel/engine_ace/protocol.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::engine_ace {

using contract::JobStatus;
using json::GenerationPhaseName;

// The default accepts the evidence and drops it, so an adapter that only imports audio still lets
// a take finish.
asio::awaitable<std::expected<void, std::string>> AceLibraryAdapter::record_generation(std::string,
                                                                                       contract::GenerationRecord) {
  co_return std::expected<void, std::string>{};
}

namespace {

// Passes both calls on to the host, of which it holds shared ownership.
class HostLibraryAdapter final : public AceLibraryAdapter {
 public:
  explicit HostLibraryAdapter(std::shared_ptr<EngineLibraryHost> host) : host_(std::move(host)) {}
  asio::awaitable<std::expected<std::string, std::string>> import_generated_audio(AceImport take) override {
    // The local copy keeps the host alive while this coroutine is suspended, even if the adapter
    // goes away meanwhile.
    auto h = host_;
    co_return co_await h->import_audio(std::move(take));
  }
  asio::awaitable<std::expected<void, std::string>> record_generation(std::string track_id,
                                                                      contract::GenerationRecord evidence) override {
    auto h = host_;
    co_return co_await h->record_provenance(std::move(track_id), std::move(evidence));
  }

 private:
  std::shared_ptr<EngineLibraryHost> host_;
};

// Progress moves in fixed steps as phases begin, not with the server's own progress. An error
// reports 0. With no default case, a compiler that checks enum switches can point out a status
// added later.
double progress_of(JobStatus s) {
  switch (s) {
    case JobStatus::Queued: return 0.0;
    case JobStatus::Lm: return 0.1;
    case JobStatus::Synth: return 0.5;
    case JobStatus::Finishing: return 0.9;
    case JobStatus::Done: return 1.0;
    case JobStatus::Error: break;
  }
  return 0.0;
}

// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string bytes) {
  // Valid text, the usual case, is handed back without a rebuild.
  if (json::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // Steps by the size the decoder reports, for bad sequences too, so each of those becomes one
    // replacement character and the valid text around it is kept byte for byte.
    auto c = json::decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes, i, c.size);
    else
      out += "\xEF\xBF\xBD";
    i += c.size;
  }
  return out;
}

std::string stringify(const json::Value& v) {
  std::string out;
  json::json_stringify_value(out, v, 0);
  return out;
}

}  // namespace

std::shared_ptr<AceLibraryAdapter> host_library_adapter(std::shared_ptr<EngineLibraryHost> host) {
  return std::make_shared<HostLibraryAdapter>(std::move(host));
}

// The target holds the host weakly, so a transport that stores it does not prolong the host's
// life. The installed engine is looked up on each call, which means a change of engine is seen by
// the next request. A host that is gone and a host without an engine give the same text.
AceSidecarTarget driver_ace_target(std::shared_ptr<EngineLibraryHost> host) {
  std::weak_ptr<EngineLibraryHost> weak = host;
  return [weak]() -> std::expected<std::string, std::string> {
    auto h = weak.lock();
    auto e = h ? h->installed_engine() : std::nullopt;
    if (!e) return std::unexpected(std::string(kNoEnginePlugin));
    return e->id;
  };
}

// The table's time callback captures the clock itself, not the client, so the table does not
// depend on the client's lifetime. The transport must carry a clock, since it is used without a
// null check.
AceJobClient::AceJobClient(AceJobClientConfig config) : config_(std::move(config)) {
  engine_v2::JobClientSettings s;
  s.id_source = config_.id_source ? config_.id_source : engine_v2::new_uuid_v4;
  auto clock = config_.transport.clock;
  s.clock = [clock] { return static_cast<std::uint64_t>(clock->now_unix_ms()); };
  table_ = std::make_shared<engine_v2::EngineJobTable>(std::move(s));
}

// Returns as soon as the take is started; its outcome is to be read from the job table. While
// another job is active the call is refused with engine_busy and nothing is spawned. The client
// must be owned by a shared_ptr, or shared_from_this throws.
std::expected<std::string, AceEngineError> AceJobClient::register_job(contract::GenerateRequest request,
                                                                     InstalledAceEngine engine,
                                                                     std::optional<std::string> blueprint) {
  auto id = table_->begin_job();
  if (!id) return std::unexpected(AceEngineError::make("engine_busy", "the engine already has an active job"));
  // The coroutine takes the client pointer and its arguments by value, so it can outlive both the
  // caller and the caller's references.
  asio::co_spawn(config_.executor,
                 run_ace_take(shared_from_this(), *id, std::move(request), std::move(engine), std::move(blueprint)),
                 asio::detached);
  return *id;
}

// Progress is derived from the status here, so the two cannot disagree. The take passes a result
// only with Done.
void AceJobClient::set_job_phase(const std::string& job_id, JobStatus status, std::optional<contract::JobResult> result) {
  table_->update_job_state(job_id, status, progress_of(status), std::move(result));
}

// Returns a copy made under the lock. Nothing comes back for an unknown job, for one whose output
// failed the check, or for one retired long enough ago to have been dropped by retire_job.
std::optional<std::string> AceJobClient::blueprint_of(const std::string& job_id) {
  std::lock_guard lk(mutex_);
  auto it = blueprints_.find(job_id);
  if (it == blueprints_.end()) return std::nullopt;
  return it->second;
}

void AceJobClient::store_blueprint(const std::string& job_id, std::string blueprint) {
  std::lock_guard lk(mutex_);
  blueprints_[job_id] = std::move(blueprint);
}

// Keyed by both ids, because one take can start two server jobs, one per stage. Note the cancel
// before sending it, so that a check made while it is in flight already finds it.
void AceJobClient::note_cancel_sent(const std::string& job_id, const std::string& engine_job_id) {
  std::lock_guard lk(mutex_);
  cancels_sent_.emplace(job_id, engine_job_id);
}

bool AceJobClient::cancel_was_sent(const std::string& job_id, const std::string& engine_job_id) {
  std::lock_guard lk(mutex_);
  return cancels_sent_.contains({job_id, engine_job_id});
}

// The blueprint outlives the take so that a later comparison can fetch it, while the cancel notes
// are of no use once the take has ended and go at once.
void AceJobClient::retire_job(const std::string& job_id) {
  {
    std::lock_guard lk(mutex_);
    std::erase_if(cancels_sent_, [&](const auto& p) { return p.first == job_id; });
    retired_.push_back(job_id);
    // Keeps the blueprints of the 64 jobs retired last: the 65th retirement drops that of the
    // first.
    while (retired_.size() > 64) {
      blueprints_.erase(retired_.front());
      retired_.pop_front();
    }
  }
  // Called after the scope above has released mutex_, so the table is not entered with the
  // client's lock held.
  table_->finish_job(job_id);
}

// Posts one stage and returns the server's job id, which it also leaves in the handle for a stop
// to find. The client, the job id and the handle are references and must outlive the call;
// run_ace_take's frame sees to that by awaiting the whole take.
asio::awaitable<std::expected<std::string, AceEngineError>> submit_ace_stage(
    AceJobClient& client, const std::string& job_id, AceJobHandle& handle, std::string path, std::string body,
    std::string label, std::int64_t deadline) {
  // The stored failure is checked before the stop flag, here and at the end, so the take reports
  // the real cause rather than a plain cancellation.
  if (auto f = stored_failure(handle)) co_return std::unexpected(*f);
  if (stop_requested(handle))
    co_return std::unexpected(AceEngineError{"job_cancelled", path + " skipped — job stopped"});
  const auto& transport = client.config().transport;
  sidecar::SidecarRequest req;
  req.method = "POST";
  req.path = path;
  req.json_text(std::move(body));
  req.max_response_bytes = kSmallAnswerCap;
  // Named first: no temporaries inside the co_await expression (g++ 12).
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A cancel limit of zero or less still gives a grace of 1 ms.
  std::chrono::milliseconds grace(std::max<std::int64_t>(transport.cancel_timeout_ms, 1));
  // A stop during the request waits up to the cancel limit for the answer:
  // the job it started is then cancelled below rather than left running.
  engine_v2::SubmissionWake wake(ex, handle.abort, grace);
  // Handing over the wake's flag replaces the handle's own signal, which would end the request at
  // once on a stop and lose the id of a job the server had just started.
  auto request_op = guarded_ace_request(transport, std::move(req), label, deadline, handle, wake.flag());
  auto answer = co_await std::move(request_op);
  wake.disarm();
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->is_success())
    co_return std::unexpected(AceEngineError{"post_failed", path + " -> HTTP " + std::to_string(answer->status)});
  auto value = json::parse(answer->body);
  if (!value) co_return std::unexpected(AceEngineError::engine(value.error().text()));
  auto engine_job = parse_ace_job_id(*value);
  if (!engine_job) co_return std::unexpected(engine_job.error());
  // A stop that comes after the id is in the handle finds it there and
  // cancels the job itself; one that came before could not, so the job the
  // answer started is cancelled here. Deciding under the lock the stop also
  // takes sends exactly one cancel either way.
  bool stopped_before = false;
  {
    std::lock_guard lk(handle.mutex);
    handle.engine_job_id = *engine_job;
    stopped_before = handle.cancelled || handle.stop_error.has_value();
  }
  // The stop may also arrive after the lock was released. Then stopped_before is false, the stop
  // has found the id in the handle, and this function only reports the end without a cancel of its
  // own.
  auto stored = stored_failure(handle);
  if (stored || stop_requested(handle)) {
    if (stopped_before) {
      // Noted first, because the id stays in the handle and run_ace_take consults these notes
      // before it sends a cancel.
      client.note_cancel_sent(job_id, *engine_job);
      auto cancel_op = cancel_ace_job(transport, *engine_job);
      (void)co_await std::move(cancel_op);
    }
    if (stored) co_return std::unexpected(*stored);
    co_return std::unexpected(AceEngineError{"job_cancelled", path + " stopped at start"});
  }
  co_return *engine_job;
}

namespace {

// Carries an error up to run_ace_take together with the one fact it needs to decide on a cancel.
struct TakeFailure {
  AceEngineError error;
  bool server_ended = false;  // the server itself reported the job failed or cancelled
};

// The wait of one stage; marks a failure the server reported itself.
asio::awaitable<std::expected<std::string, TakeFailure>> wait_stage(AceJobClient& client, AceJobHandle& handle,
                                                                   std::string label, std::string engine_job,
                                                                   std::int64_t deadline) {
  const auto& cfg = client.config();
  auto poll_op = poll_ace_job_status(label, engine_job, cfg.transport, cfg.poll_interval_ms, handle, deadline);
  auto r = co_await std::move(poll_op);
  if (!r) {
    // Tells the server's verdict from a local stop by the wording of the message. With the label
    // lm, "lm job failed" under the code job_failed counts as the server's, while "lm job stopped"
    // does not. The texts made in poll_ace_job_status and this test must therefore change
    // together.
    bool server = (r.error().code == "job_failed" || r.error().code == "job_cancelled") &&
                  r.error().message.starts_with(label + " job ") && !r.error().message.ends_with(" job stopped") &&
                  r.error().message != label + " job stopped";
    co_return std::unexpected(TakeFailure{r.error(), server});
  }
  // The job has ended on the server: nothing is left to cancel.
  {
    std::lock_guard lk(handle.mutex);
    handle.engine_job_id.reset();
  }
  co_return std::move(*r);
}

asio::awaitable<std::expected<void, TakeFailure>> take_body(std::shared_ptr<AceJobClient> client,
                                                            const std::string& job_id, AceJobHandle& handle,
                                                            const contract::GenerateRequest& request,
                                                            const InstalledAceEngine& engine,
                                                            const std::optional<std::string>& blueprint) {
  // Runs the phases in order and returns at the first failure without publishing it. The
  // references belong to run_ace_take's frame, which awaits this coroutine to its end.
  const auto& cfg = client->config();
  auto& clock = *cfg.transport.clock;
  // For failures that do not come from the server's verdict, so a job id still in the handle will
  // be cancelled.
  auto fail = [](AceEngineError e) { return std::unexpected(TakeFailure{std::move(e), false}); };
  GenerationEvidenceRecorder evidence(clock.now_unix_ms());

  // Language-model stage (or the comparison blueprint in its place).
  client->set_job_phase(job_id, JobStatus::Lm);
  evidence.phase_started(GenerationPhaseName::Lm, std::nullopt, clock.now_unix_ms());
  std::string lm_output;
  if (blueprint) {
    // A given blueprint has to pass the check before any request is sent. The /lm stage is then
    // skipped altogether, and synthesis starts from exactly this text.
    if (!check_ace_lm_output(*blueprint))
      co_return fail(AceEngineError::make("bad_blueprint", "comparison blueprint is invalid"));
    lm_output = *blueprint;
  } else {
    // One deadline covers the submission and the wait, so a slow submission leaves less time for
    // polling.
    std::int64_t deadline = clock.now_unix_ms() + cfg.lm_timeout_ms;
    std::string body = stringify(build_ace_stage_body(request));
    std::string path = "/lm", label = "lm";
    auto submit_op = submit_ace_stage(*client, job_id, handle, path, std::move(body), label, deadline);
    auto lm_job = co_await std::move(submit_op);
    if (!lm_job) co_return fail(lm_job.error());
    evidence.set_current_engine_job_id(*lm_job);
    auto wait_op = wait_stage(*client, handle, label, *lm_job, deadline);
    auto bytes = co_await std::move(wait_op);
    if (!bytes) co_return std::unexpected(bytes.error());
    // Repairs only what the server sent, before it is checked and built on; a given blueprint is
    // used as it stands.
    lm_output = utf8_lossy(std::move(*bytes));
  }
  // Output that fails the check is merely not kept for comparisons; the take goes on, and
  // build_ace_synth_body decides whether it can be used. A given blueprint is stored under this
  // job too.
  if (check_ace_lm_output(lm_output)) client->store_blueprint(job_id, lm_output);
  evidence.phase_finished(clock.now_unix_ms());

  // Synthesis stage, with a deadline of its own.
  client->set_job_phase(job_id, JobStatus::Synth);
  evidence.phase_started(GenerationPhaseName::Synth, std::nullopt, clock.now_unix_ms());
  std::int64_t deadline = clock.now_unix_ms() + cfg.synth_timeout_ms;
  auto items = build_ace_synth_body(lm_output, &request, "wav32");
  if (!items) co_return fail(items.error());
  // Named because it is needed twice: a copy is submitted, and the same text goes into the
  // generation record, which thus shows what was really sent.
  std::string synth_text = stringify(json::Value(std::move(*items)));
  std::string synth_path = "/synth", synth_label = "synth";
  auto synth_submit_op = submit_ace_stage(*client, job_id, handle, synth_path, synth_text, synth_label, deadline);
  auto synth_job = co_await std::move(synth_submit_op);
  if (!synth_job) co_return fail(synth_job.error());
  evidence.set_current_engine_job_id(*synth_job);
  auto synth_wait_op = wait_stage(*client, handle, synth_label, *synth_job, deadline);
  auto answer = co_await std::move(synth_wait_op);
  if (!answer) co_return std::unexpected(answer.error());
  evidence.phase_finished(clock.now_unix_ms());

  // Finishing: the audio to the library, the evidence beside it.
  client->set_job_phase(job_id, JobStatus::Finishing);
  evidence.phase_started(GenerationPhaseName::Finishing, std::nullopt, clock.now_unix_ms());
  auto audio = parse_ace_synth_answer(*answer);
  if (!audio) co_return fail(audio.error());
  evidence.audio_validated(clock.now_unix_ms());
  AceImport take;
  take.job_id = job_id;
  {
    // One sized buffer and one memcpy: the element-wise range copy is far slower on 100 MB takes.
    take.audio.resize(audio->length);
    // The offset points into the answer, so the copy has to come before the answer is cleared.
    // Releasing it here keeps the import from running with two copies of the audio in memory.
    std::memcpy(take.audio.data(), answer->data() + audio->offset, audio->length);
    answer->clear();
    answer->shrink_to_fit();
  }
  take.request = request;
  take.facts = audio->facts;
  take.engine_id = engine.id;
  take.engine_version = engine.version;
  // The import comes first because the evidence is filed under the track id it returns.
  auto track = co_await cfg.library->import_generated_audio(std::move(take));
  if (!track) co_return fail(AceEngineError::engine(track.error()));
  evidence.phase_finished(clock.now_unix_ms());

  contract::GenerationRecord record;
  record.job_id = job_id;
  record.request = request;
  record.started_at = evidence.started_at();
  // Read after the import, so the recorded time span includes it.
  record.finished_at = clock.now_unix_ms();
  record.phases = evidence.phases();
  record.trace = evidence.trace();
  record.resolved_synth_text = synth_text;
  record.effective_request = contract::write_generate_request(request).as_object();
  record.engine = contract::GenerationRecordEngine{engine.id, engine.version};
  auto recorded = co_await cfg.library->record_generation(*track, std::move(record));
  // The audio is already in the library at this point, yet a failure to record its evidence still
  // fails the take.
  if (!recorded) co_return fail(AceEngineError::engine(recorded.error()));
  // Set last, so a job seen as Done has both its track and its evidence in the library.
  client->set_job_phase(job_id, JobStatus::Done, contract::JobResult{*track, "wav", std::nullopt, {}});
  co_return std::expected<void, TakeFailure>{};
}

}  // namespace

// Runs detached with no one awaiting it, so standard exceptions from the take become ordinary
// failures here. The client pointer held by value keeps the client alive until the take is over.
asio::awaitable<void> run_ace_take(std::shared_ptr<AceJobClient> client, std::string job_id,
                                   contract::GenerateRequest request, InstalledAceEngine engine,
                                   std::optional<std::string> blueprint) {
  // With no active slot in the table a fresh handle is used, so the code below need not handle
  // null.
  auto handle = client->table()->find_active_slot(job_id);
  if (!handle) handle = std::make_shared<AceJobHandle>();
  std::optional<TakeFailure> failure;
  try {
    // Bound to a name first: g++ 12 destroys temporaries of a co_await
    // expression twice when the frame is destroyed while suspended in it.
    auto body = take_body(client, job_id, *handle, request, engine, blueprint);
    auto r = co_await std::move(body);
    if (!r) failure = std::move(r.error());
  } catch (const std::exception& e) {
    failure = TakeFailure{AceEngineError::engine(e.what()), false};
  }
  if (failure) {
    // A server job still running for a failed take is cancelled before the
    // take's end is published, so the next take finds the engine free. A
    // stopped take's job is the stop's to cancel (or the submission's, when
    // the stop came first): the stop may not have noted its cancel yet.
    auto engine_job = engine_job_id_of(*handle);
    bool stopped = false;
    {
      std::lock_guard lk(handle->mutex);
      stopped = handle->cancelled || handle->stop_error.has_value();
    }
    // After a passed deadline the id is still in the handle and the server was not the one to end
    // the job, so a cancel goes out. After "synth job failed" nothing is sent, as the server has
    // ended it. A failed import sends nothing either, because wait_stage had already cleared the
    // id.
    if (engine_job && !stopped && !failure->server_ended && !client->cancel_was_sent(job_id, *engine_job)) {
      AceTransport transport = client->config().transport;
      // An exception from the cancel is swallowed so that the take's own failure still gets
      // published below.
      try {
        auto cancel_op = cancel_ace_job(transport, *engine_job);
        (void)co_await std::move(cancel_op);
      } catch (...) {
      }
    }
    client->table()->fail_job(job_id, *handle,
                              engine_v2::JobError{failure->error.code, failure->error.message});
  }
  // Reached after success and failure alike, and only once the final state is in the table.
  client->retire_job(job_id);
}

}  // namespace vorel::engine_ace
