// The driver's takes and the actions probe against the scripted server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_ace.hpp"
#include "vorel/engine_ace/actions_probe.hpp"
#include "vorel/engine_ace/driver.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

using namespace vorel;
using namespace vorel::engine_ace;
namespace fs = std::filesystem;

namespace {

// Runs the driver and the actions probe end to end over a send function taken from a scripted
// server, then checks the final job state, what the host was handed and how often a request was
// logged. This host stands in for the app's library: it keeps imports and records in vectors under
// a mutex, because takes write to them from the runtime's executor. Tests flip its flags, or the
// server's hold and fault switches, to steer a take into a given end. Reads of the vectors come
// after the wait for the job, when the take has finished with them.
class Host final : public EngineLibraryHost {
 public:
  bool installed = true, running = true;
  std::mutex mu;
  std::vector<AceImport> imports;
  std::vector<contract::GenerationRecord> records;

  std::optional<InstalledAceEngine> installed_engine() override {
    if (!installed) return std::nullopt;
    return InstalledAceEngine{"tq.vorel.engine.acestep", "1.0.0"};
  }
  std::optional<SidecarStatus> sidecar_status(const std::string&) override {
    return SidecarStatus{running, std::uint16_t(4000)};
  }
  // Null is enough here because the tests put the server's send function into the driver options.
  std::shared_ptr<sidecar::SidecarTransport> sidecar_transport() override { return nullptr; }
  asio::awaitable<std::expected<std::string, std::string>> import_audio(AceImport take) override {
    std::lock_guard lk(mu);
    imports.push_back(std::move(take));
    // Ids follow the import count, taken after the push and under the lock, so the first import is
    // "track-1".
    co_return "track-" + std::to_string(imports.size());
  }
  asio::awaitable<std::expected<void, std::string>> record_provenance(std::string,
                                                                      contract::GenerationRecord r) override {
    std::lock_guard lk(mu);
    records.push_back(std::move(r));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> remember_prompt(std::string) override {
    co_return std::unexpected(std::string("library is busy"));  // ignored by the driver
  }
};

// Members are destroyed in reverse order: the driver goes first and the runtime last, so the
// executor outlives the driver that was created on it.
struct Fixture : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2, 1}};
  fake::Server server;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<AceDriver> driver;

  // Polling every 5 ms keeps the tests quick. The default limits are long enough that a take which
  // is not meant to time out ends for some other reason first.
  void make(std::int64_t synth_timeout_ms = 60'000, std::int64_t cancel_timeout_ms = 5'000) {
    AceDriverOptions o;
    o.send = server.send();
    o.poll_interval_ms = 5;
    o.synth_timeout_ms = synth_timeout_ms;
    o.cancel_timeout_ms = cancel_timeout_ms;
    driver = AceDriver::create(host, rt.executor(), o);
  }
  // Passes a parsed request through the driver, which fills in the seeds that start_take insists
  // on. There are two results to check: the outer one comes from block_on, the inner one from the
  // driver.
  contract::GenerateRequest resolved() {
    auto r = runtime::block_on(rt, driver->prepare_request(*contract::read_generate_request(
                                       *json::parse(R"({"prompt":"song","durationSec":4,"preset":"turbo-validated"})"))));
    EXPECT_TRUE(r && *r);
    return **r;
  }
  contract::JobState wait(const std::string& id) {
    auto s = runtime::block_on(rt, driver->wait_job(id));
    EXPECT_TRUE(s && *s);
    // A failed wait yields a default state, so the calling test goes on to report its own
    // expectations instead of dereferencing an empty result.
    return s && *s ? **s : contract::JobState{};
  }
  // Polls the server's log for up to 2000 rounds of 2 ms, about 4 s. Running out of rounds is
  // silent, so it shows only in what the caller checks next.
  void wait_for_log(const std::string& entry) {
    for (int i = 0; i < 2000 && server.count(entry) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

}  // namespace

TEST_F(Fixture, TakeRunsThroughLmAndSynthIntoTheLibrary) {
  make();
  auto info = runtime::block_on(rt, driver->engine_info());
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->profiles.size(), 3u);
  auto id = driver->start_take(resolved(), std::nullopt);
  ASSERT_TRUE(id) << id.error();
  auto s = wait(*id);
  EXPECT_EQ(s.status, contract::JobStatus::Done);
  EXPECT_EQ(s.progress, 1.0);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->track_id, "track-1");
  EXPECT_EQ(server.count("GET /props"), 1);  // cached for the info and the resolution
  ASSERT_EQ(host->imports.size(), 1u);
  // The audio must reach the library byte for byte as the server sent it.
  EXPECT_EQ(std::string(host->imports[0].audio.begin(), host->imports[0].audio.end()), server.audio);
  ASSERT_EQ(host->records.size(), 1u);
  const auto& rec = host->records[0];
  ASSERT_EQ(rec.phases.size(), 3u);
  // The id mixes a space, an ampersand, a non-ASCII letter and a slash to prove that it is kept
  // raw in the record while the query string escapes it.
  EXPECT_EQ(rec.phases[0].engine_job_id, "lm 1&é/x");
  EXPECT_EQ(rec.phases[1].engine_job_id, "77");
  // The last phase has no server job behind it, so it carries no id.
  EXPECT_FALSE(rec.phases[2].engine_job_id);
  // The provenance text is the LM result with a seed added after the duration, while the job note
  // keeps the LM result without one.
  EXPECT_TRUE(rec.resolved_synth_text.starts_with(R"([{"audio_codes":"c","duration":4,"seed":)"));
  EXPECT_EQ(driver->job_note(*id), R"([{"audio_codes":"c","duration":4}])");
  // The same id escaped for the URL: space becomes %20, & becomes %26, é becomes its two UTF-8
  // bytes %C3%A9 and / becomes %2F. An unescaped & would split the query.
  EXPECT_EQ(server.count("GET /job?id=lm%201%26%C3%A9%2Fx&result=1"), 1);
  // A take that ran to its end must not send a cancel for its finished job.
  EXPECT_EQ(server.count("POST /job?id=77&cancel=1"), 0);
  EXPECT_EQ(driver->job_state("nope").error(), "unknown job nope");
}

TEST_F(Fixture, StartRefusals) {
  make();
  auto r = resolved();
  // This request is parsed but never prepared. The host is installed and running at this point, so
  // the missing seeds are the only ground for refusal.
  EXPECT_EQ(driver->start_take(*contract::read_generate_request(
                                   *json::parse(R"({"prompt":"p","durationSec":4,"preset":"turbo-validated"})")),
                               std::nullopt)
                .error(),
            "generation request seeds were not resolved");
  host->running = false;
  EXPECT_EQ(driver->start_take(r, std::nullopt).error(), "the engine is not running");
  // The host is still marked as not running here, so the message also proves that the missing
  // install is reported ahead of the stopped engine.
  host->installed = false;
  EXPECT_EQ(driver->start_take(r, std::nullopt).error(), "no engine installed — install the engine pack first");
  host->installed = host->running = true;
  // Holding the synth result keeps the first take active, which makes the next start collide with
  // it.
  server.hold_synth_result = true;
  auto first = driver->start_take(r, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(driver->start_take(r, std::nullopt).error(), "the engine already has an active job");
  (void)runtime::block_on(rt, driver->cancel_job(*first));
  // The slot is freed by the take ending, not by the cancel call returning, so the test waits
  // before it starts another.
  wait(*first);
  auto again = driver->start_take(r, std::nullopt);  // the slot is free again
  ASSERT_TRUE(again);
  // No take may still be suspended when the fixture's runtime goes.
  (void)runtime::block_on(rt, driver->cancel_job(*again));
  wait(*again);
}

TEST_F(Fixture, CancelDuringSynthesisSendsOneCancel) {
  make();
  server.hold_synth_result = true;
  auto id = driver->start_take(resolved(), std::nullopt);
  ASSERT_TRUE(id);
  // Once the result of job 77 has been asked for, the driver knows the id, so the stop lands in
  // synthesis and not in the submission.
  wait_for_log("GET /job?id=77&result=1");
  (void)runtime::block_on(rt, driver->cancel_job(*id));
  auto s = wait(*id);
  EXPECT_EQ(s.status, contract::JobStatus::Error);
  // Progress stays where synthesis left it; a stop does not move it to 1.
  EXPECT_EQ(s.progress, 0.5);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "job_cancelled");
  EXPECT_EQ(s.error->message, "generation stopped");
  EXPECT_EQ(server.count("POST /job?id=77&cancel=1"), 1);
}

// A stop that lands while the server is answering the /synth submission:
// the job the server started is cancelled once its id arrives; a submission
// that never answers ends the take after the cancel limit, with nothing to
// cancel.
TEST_F(Fixture, StopDuringTheSynthSubmissionCancelsTheJobItStarted) {
  // The first pass lets the submission answer after the stop, the second never does.
  for (bool answers : {true, false}) {
    fake::Server fresh;
    fresh.hold_synth_post = true;
    fresh.hold_synth_result = true;
    AceDriverOptions o;
    o.send = fresh.send();
    o.poll_interval_ms = 5;
    // With an answer coming, the limit is long so that it cannot end the take before the id
    // arrives. Without one, 50 ms lets the take give up quickly.
    o.cancel_timeout_ms = answers ? 60'000 : 50;
    driver = AceDriver::create(host, rt.executor(), o);
    auto id = driver->start_take(resolved(), std::nullopt);
    ASSERT_TRUE(id);
    // wait_for_log watches the fixture's own server, so this loop polls the local one, for up to
    // 5000 rounds of 2 ms.
    for (int i = 0; i < 5000 && fresh.count("POST /synth") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(fresh.count("POST /synth"), 1);
    (void)runtime::block_on(rt, driver->cancel_job(*id));
    // Released only after cancel_job has returned, which fixes the order: the stop comes first,
    // the job id second.
    if (answers) fresh.release_synth_post = true;
    auto s = wait(*id);
    ASSERT_TRUE(s.error) << answers;
    EXPECT_EQ(s.error->code, "job_cancelled") << answers;
    EXPECT_EQ(s.error->message, "generation stopped") << answers;
    EXPECT_EQ(fresh.count("POST /job?id=77&cancel=1"), answers ? 1 : 0) << answers;
    // A stopped take must not start polling for the result, even when it learns the job id.
    EXPECT_EQ(fresh.count("GET /job?id=77&result=1"), 0) << answers;
  }
}

TEST_F(Fixture, StoredFailureWinsOverTheStop) {
  make();
  server.hold_synth_result = true;
  auto id = driver->start_take(resolved(), std::nullopt);
  wait_for_log("GET /job?id=77&result=1");
  (void)runtime::block_on(rt, driver->cancel_job(*id));
  // Gives the already cancelled take a specific failure, which must replace the plain "generation
  // stopped" outcome. The returned flag tells whether a take was still active to receive it.
  auto stopped = runtime::block_on(rt, driver->stop_active_job("engine_exited", "the engine stopped"));
  auto s = wait(*id);
  ASSERT_TRUE(s.error);
  if (stopped && *stopped) {  // the take may have retired between the two calls
    EXPECT_EQ(s.error->code, "engine_exited");
    EXPECT_EQ(s.error->message, "the engine stopped");
  }
  // The take has ended by now, so there is nothing left to stop and the call reports false.
  EXPECT_FALSE(*runtime::block_on(rt, driver->stop_active_job("x", "y")));
}

TEST_F(Fixture, FailuresCancelTheServerJobBeforeTheEndIsPublished) {
  struct Case {
    const char* name;
    std::function<void(fake::Server&)> fault;
    const char* code;
    const char* message;
    // Expected cancel requests: one where the driver gives up on the job itself (deadline,
    // oversized body), none where the server reported the failure or had already delivered the
    // audio.
    int cancels;
  };
  std::vector<Case> cases = {
      {"deadline", [](fake::Server& s) { s.hold_synth_result = true; }, "timeout", "synth job timed out", 1},
      {"over cap", [](fake::Server& s) { s.result_too_large = true; }, "engine_error", "response body is too large", 1},
      {"server failed", [](fake::Server& s) { s.synth_status = "FAILED"; }, "job_failed", "synth job FAILED", 0},
      {"bad audio", [](fake::Server& s) { s.audio = "RIFX"; }, "bad_wav", "not_riff: WAV container does not start with RIFF", 0},
  };
  for (auto& c : cases) {
    // A new server per case keeps the request counts and the injected fault from leaking into the
    // next one.
    fake::Server fresh;
    c.fault(fresh);
    AceDriverOptions o;
    o.send = fresh.send();
    o.poll_interval_ms = 5;
    // The short limit applies to each case, but only the first holds its result back long enough
    // to reach it.
    o.synth_timeout_ms = 300;
    driver = AceDriver::create(host, rt.executor(), o);
    auto id = driver->start_take(resolved(), std::nullopt);
    ASSERT_TRUE(id) << c.name;
    auto s = wait(*id);
    // The cancel is already logged when the final state arrives.
    EXPECT_EQ(fresh.count("POST /job?id=77&cancel=1"), c.cancels) << c.name;
    ASSERT_TRUE(s.error) << c.name;
    EXPECT_EQ(s.error->code, c.code) << c.name;
    EXPECT_EQ(s.error->message, c.message) << c.name;
    // The || binds tighter than the ?:, so a case with a cancel or a failed job expects 0.5. "bad
    // audio" has neither: its result was fetched and then rejected, so it expects 0.9.
    EXPECT_EQ(s.progress, c.cancels || std::string(c.code) == "job_failed" ? 0.5 : 0.9) << c.name;
  }
}

TEST_F(Fixture, CancelThatNeverAnswers) {
  make(60'000, 50);
  server.hold_cancel = true;
  // The transport comes from the driver's client so that the 50 ms cancel limit set above applies
  // to this direct call.
  AceTransport t = driver->client()->config().transport;
  auto r = runtime::block_on(rt, cancel_ace_job(t, "a b"));
  ASSERT_TRUE(r);
  // block_on succeeded, so the timeout is reported in the inner result, as an error value.
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), (AceEngineError{"cancel_timeout", "engine cancel request timed out"}));
  EXPECT_EQ(server.count("POST /job?id=a%20b&cancel=1"), 1);
}

TEST_F(Fixture, ComparisonControlAndCandidate) {
  make();
  auto pair = runtime::block_on(
      rt, driver->prepare_comparison(*contract::read_generate_request(*json::parse(
                                         R"({"prompt":"p","durationSec":4,"preset":"turbo-expert"})")),
                                     engine_api::ComparisonVariant{"turbo-expert", 12.0, std::nullopt}));
  ASSERT_TRUE(pair && *pair) << (pair && !*pair ? (*pair).error() : "");
  const auto& [control, candidate] = **pair;
  // The request asked for "turbo-expert", yet the control is put on the validated preset; the
  // variant's preset and 12 steps go to the candidate.
  EXPECT_EQ(control.preset, "turbo-validated");
  EXPECT_EQ(candidate.config->steps, 12.0);
  // Both sides share the synth and LM seeds, so a difference between the takes comes from the
  // variant and not from chance.
  EXPECT_EQ(candidate.seed, control.seed);
  EXPECT_EQ(candidate.config->lm_seed, control.config->lm_seed);
}

namespace {

// The probe talks to the server through its own transport, so these tests never call make() and
// the driver stays null.
struct ProbeFixture : Fixture {
  test_support::TempDir dir;
  ActionsProbeContext context(std::int64_t deadline_ms = 600'000) {
    ActionsProbeContext c;
    c.engine_id = "tq.vorel.engine.acestep";
    c.engine_version = "1.0.0";
    c.transport = AceTransport{server.send(), fixed_ace_target(c.engine_id), system_ace_clock(), 5'000};
    // Each context gets a new store over the same directory, so separate runs in one test write to
    // the same place.
    c.store = std::make_shared<ActionsProbeStore>(rt, dir.path());
    c.deadline_ms = deadline_ms;
    c.poll_interval_ms = 5;
    return c;
  }
};

}  // namespace

TEST_F(ProbeFixture, PassStoresClipsAndRecord) {
  auto r = runtime::block_on(rt, run_actions_probe(context()));
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->passed);
  EXPECT_EQ((*r)->output_sec, 10.0);
  EXPECT_TRUE(fs::exists(dir.path() / "engine-actions-probe" / "source.wav"));
  EXPECT_EQ(fs::file_size(dir.path() / "engine-actions-probe" / "result.wav"), server.probe_audio.size());
  // Reads the evidence back from disk with nothing but the directory, which proves that the record
  // was persisted and not just returned.
  auto back = runtime::block_on(rt, read_actions_evidence(rt, dir.path()));
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->media_available);
  EXPECT_EQ((*back)->note, (*r)->note);
  fs::remove(dir.path() / "engine-actions-probe" / "result.wav");
  // With the result clip gone the record still loads, but its media is reported as unavailable:
  // the flag follows the files present at the time of reading.
  EXPECT_FALSE((**runtime::block_on(rt, read_actions_evidence(rt, dir.path()))).media_available);
  for (auto& e : fs::directory_iterator(dir.path() / "engine-actions-probe"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(ProbeFixture, ShortResultFailsWithTheNote) {
  // The clip length works out at 8,000 per second: 67,920 / 8,000 = 8.49 and 68,000 / 8,000 = 8.5.
  // The pair brackets the limit and shows that 8.5 s itself passes.
  server.probe_audio = fake::wav(67'920);  // 8.49 s
  auto r = runtime::block_on(rt, run_actions_probe(context()));
  ASSERT_TRUE(r && *r);
  // Too short a clip is a finding, not an error: the call succeeds and returns evidence with
  // passed unset.
  EXPECT_FALSE((*r)->passed);
  EXPECT_EQ((*r)->note,
            "Expected about 10s of audio, got 8.49s. The shipped executable did not honor the outpaint region — do "
            "not build Extend on this engine version.");
  server.probe_audio = fake::wav(68'000);  // 8.5 s passes
  EXPECT_TRUE((**runtime::block_on(rt, run_actions_probe(context()))).passed);
}

TEST_F(ProbeFixture, DeadlineCancelsAndASecondProbeIsRefused) {
  server.hold_probe_result = true;
  std::promise<std::expected<contract::EngineActionsProbeEvidence, AceEngineError>> first;
  auto done = first.get_future();
  // The deadline is long enough that a loaded machine checks the refusal before it passes.
  asio::co_spawn(rt.executor(), run_actions_probe(context(3000)),
                 [&](std::exception_ptr, std::expected<contract::EngineActionsProbeEvidence, AceEngineError> r) {
                   first.set_value(std::move(r));
                 });
  // Waiting for the first probe's result request guarantees that it holds the slot and has a job
  // id before the second one tries.
  wait_for_log("GET /job?id=probe%201&result=1");
  // This context has a store and transport of its own and is still refused, so the slot is not
  // tied to a context.
  auto second = runtime::block_on(rt, run_actions_probe(context()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error(), (AceEngineError{"probe_failed", "an actions probe is already running"}));
  // Blocks until the first probe runs into its 3 s deadline; the counts below are read after that.
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AceEngineError{"timeout", "repaint probe timed out"}));
  EXPECT_EQ(server.count("POST /job?id=probe%201&cancel=1"), 1);
  EXPECT_EQ(server.count("POST /synth"), 1);  // the refused probe sent nothing
  // A timeout proves nothing about the engine, so no evidence record may be left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "engine-actions-probe.json"));
}

TEST_F(ProbeFixture, AProofAndAProbeShareOneSlot) {
  // The test takes the slot by hand, as a proof would. It must be given back with
  // end_engine_proof, or later claims in this process would be refused.
  ASSERT_TRUE(try_begin_engine_proof());
  EXPECT_FALSE(try_begin_engine_proof());  // a second proof
  auto r = runtime::block_on(rt, run_actions_probe(context()));
  ASSERT_TRUE(r);
  // The wording differs from the refusal between two probes, because here the holder is a proof.
  EXPECT_EQ(r->error(), (AceEngineError{"probe_failed", "a compatibility proof or actions probe is already running"}));
  EXPECT_EQ(server.count("POST /synth"), 0);
  end_engine_proof();
  // A running probe keeps a proof out.
  server.hold_probe_result = true;
  std::promise<void> first;
  auto done = first.get_future();
  asio::co_spawn(rt.executor(), run_actions_probe(context(3000)), [&](std::exception_ptr, auto) { first.set_value(); });
  wait_for_log("GET /job?id=probe%201&result=1");
  EXPECT_FALSE(try_begin_engine_proof());
  // The result is held, so the probe ends at its 3 s deadline. The slot must be free again by
  // then, even though the probe failed.
  done.get();
  ASSERT_TRUE(try_begin_engine_proof());
  end_engine_proof();
}

TEST_F(ProbeFixture, ServerFailureEndsWithoutCancel) {
  server.synth_status = "FAILED";
  auto r = runtime::block_on(rt, run_actions_probe(context()));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), (AceEngineError{"probe_failed", "repaint probe job FAILED"}));
  // The server has already ended the job itself, so there is nothing to cancel.
  EXPECT_EQ(server.count("POST /job?id=probe%201&cancel=1"), 0);
}
