// The scheduler, the intake and the store service on a scripted
// environment: a manual clock, scripted provider states, a real store file.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorel/processors/benchmark.hpp"
#include "vorel/processors/host.hpp"
#include "vorel/processors/scheduler.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pa = vorel::processor_api;
namespace vp = vorel::processors;
using Cap = pa::ProcessorAnalysisCapability;
using Kind = vp::ProcessorJobStateKind;
using vorel::runtime::block_on;

// One hour. It is both the scheduler's not-ready delay in these tests and the threshold at which
// FakeEnv::sleep_ms stops advancing the manual clock and really waits.
constexpr std::uint64_t kNeverMs = 3'600'000;

pa::ProcessorResultValue bpm(double b) {
  pa::BpmDetectionValueV1 v;
  v.bpm = b;
  return {v};
}
pa::ProcessorResultValue key() { return {pa::KeyDetectionValueV1{}}; }

// A provider whose poll answers follow a script; the last one repeats.
struct Script {
  // Guards the other members, because polls run on the runtime's threads. A test that edits a
  // script while a pass is under way must hold it.
  std::mutex m;
  std::deque<vp::ProcessorJobState> states;
  int starts = 0;
  int cancels = 0;
};

// Holds no state besides the shared script, so the counts and the position in the script carry
// over from one client of a provider to the next.
class ScriptedClient final : public vp::ProcessorClient {
 public:
  explicit ScriptedClient(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  asio::awaitable<std::expected<void, pa::ProcessorError>> start(vp::ProcessorJobRequest) override {
    // There is no co_await between taking the lock and co_return, so the mutex is not held across
    // a suspension.
    std::lock_guard lk(s_->m);
    ++s_->starts;
    co_return std::expected<void, pa::ProcessorError>();
  }
  asio::awaitable<std::expected<vp::ProcessorJobState, pa::ProcessorError>> poll(
      std::string) override {
    std::lock_guard lk(s_->m);
    // A script needs at least one state before its provider is polled, as front() on an empty
    // deque is undefined.
    vp::ProcessorJobState st = s_->states.front();
    // The last state stays in place. A script of just one Running state therefore describes a job
    // that never finishes, and one retryable failure is enough for several attempts.
    if (s_->states.size() > 1) s_->states.pop_front();
    co_return st;
  }
  asio::awaitable<std::expected<void, pa::ProcessorError>> cancel(std::string) override {
    std::lock_guard lk(s_->m);
    // Only counts. The next poll still follows the script, so a cancelled job does not report
    // Cancelled unless the script says so.
    ++s_->cancels;
    co_return std::expected<void, pa::ProcessorError>();
  }

 private:
  std::shared_ptr<Script> s_;
};

class FakeEnv final : public vp::ProcessorEnv {
 public:
  // The maps are plain and unlocked, so tests fill them while no pass is running. The ready flag
  // and the clock are atomic, since tests also change them around work on the runtime's threads.
  std::map<std::string, vp::ProcessorProviderInfo> providers;
  std::map<std::string, vp::TrackMedia> media;
  std::map<std::string, std::string> digests;  // audio path -> digest
  std::map<std::string, std::shared_ptr<Script>> scripts;
  std::atomic<bool> ready{true};
  std::atomic<std::int64_t> clock{1000};
  int ids = 0;

  asio::awaitable<std::optional<vp::ProcessorProviderInfo>> describe_provider(std::string id) override {
    auto it = providers.find(id);
    if (it == providers.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<std::optional<vp::TrackMedia>> resolve_track_media(std::string id) override {
    auto it = media.find(id);
    if (it == media.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::shared_ptr<vp::ProcessorClient> client_for_provider(const std::string& id) override {
    // Throws for an id without a script, so a provider that gets as far as running needs an entry
    // in both maps. A new client is made on each call and shares that provider's script.
    return std::make_shared<ScriptedClient>(scripts.at(id));
  }
  asio::awaitable<bool> is_ready() override { co_return ready.load(); }
  std::int64_t now_unix_ms() override { return clock.load(); }
  asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    if (ms >= kNeverMs) {  // the not-ready retry: never within a test
      // A real timer that outlasts the test, so a retry after "not ready" cannot start a pass the
      // test did not ask for.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return;
    }
    // Time passes only here and where a test moves the clock itself. Each sleep returns without
    // real waiting, so a 10,000 ms deadline is reached after 20 sleeps of 500 ms.
    clock += static_cast<std::int64_t>(ms);
    // Posting gives up the thread once per sleep. Without it a polling loop would run on without
    // letting other work on the executor have its turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  asio::awaitable<std::expected<std::string, pa::ProcessorError>> sha256_file(std::string p) override {
    auto it = digests.find(p);
    // A path without an entry acts like a missing file.
    if (it == digests.end())
      co_return std::unexpected(pa::ProcessorError::file_system("No such file or directory"));
    co_return it->second;
  }
  // Ids count up from job-1, so they are unique within one environment.
  std::string new_job_id() override { return "job-" + std::to_string(++ids); }
  asio::awaitable<std::vector<vorel::sdk::PluginManifest>> installed_manifests() override {
    co_return std::vector<vorel::sdk::PluginManifest>{};
  }
  asio::awaitable<std::optional<vorel::sdk::PluginManifest>> installed_manifest(std::string) override {
    co_return std::nullopt;
  }
};

vp::ProcessorJobState state(Kind k, double progress = 0) {
  vp::ProcessorJobState s;
  s.kind = k;
  s.progress = progress;
  return s;
}
vp::ProcessorJobState done(std::vector<pa::ProcessorResultValue> r) {
  vp::ProcessorJobState s;
  s.kind = Kind::Done;
  s.results = std::move(r);
  return s;
}
vp::ProcessorJobState failed(bool retryable) {
  vp::ProcessorJobState s;
  s.kind = Kind::Error;
  s.error = {"boom", "it broke", retryable};
  return s;
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_shared<FakeEnv>();
    // "side" offers both capabilities and "tempo" only BPM. Tests use the difference for
    // incomplete results, for a default the provider cannot serve, and for holding one provider
    // while the other works.
    env_->providers["side"] = {"side", "Side", "1.0", {Cap::BpmDetect, Cap::KeyDetect}, {}, {}};
    env_->providers["tempo"] = {"tempo", "Tempo", "2.0", {Cap::BpmDetect}, {}, {}};
    env_->scripts["side"] = std::make_shared<Script>();
    env_->scripts["tempo"] = std::make_shared<Script>();
    env_->media["t1"] = {"t1", (dir_.path() / "t1.wav").string(), "WAV"};
    // Keyed by the audio path, not the track id, and equal to the digest that queued() gives its
    // jobs, so the changed-source check passes unless a test alters one side.
    env_->digests[env_->media["t1"].audio_path] = std::string(64, 'a');
    store_ = std::make_shared<vp::ProcessorStore>(rt_, path());
    vp::SchedulerTimings t;
    // Measured on the manual clock, so a job that never finishes reaches it almost at once in real
    // time.
    t.job_deadline_ms = 10'000;
    t.not_ready_ms = kNeverMs;
    sched_ = std::make_shared<vp::ProcessorScheduler>(store_, env_, rt_.executor(), t);
    host_ = std::make_shared<vp::ProcessorHost>(env_, sched_);
  }

  fs::path path() const { return dir_.path() / "processor-jobs.json"; }

  // The store loaded and the scheduler marked started without a pass.
  void start_quietly() {
    // The load has to come first: until then the store answers reads of its jobs with an error.
    ASSERT_TRUE(block_on(rt_, store_->load()));
    std::lock_guard lk(sched_->state_mutex());
    sched_->state().started = true;
  }

  // Builds a job that passes the checks before the start: its version is copied from the
  // provider's entry and its digest matches the track's. Tests spoil one field to fail one check.
  // The provider must already be registered, as at() throws otherwise.
  vp::ProcessorJob queued(std::string id, std::string provider, std::vector<Cap> caps) {
    vp::ProcessorJob j;
    j.id = std::move(id);
    j.track_id = "t1";
    j.capabilities = std::move(caps);
    j.plugin_id = provider;
    j.plugin_version = env_->providers.at(provider).version;
    j.source_sha256 = std::string(64, 'a');
    j.config_hash = vp::compute_config_hash({});
    return j;
  }

  // Also used to put back an edited copy of a stored job under its id. A failed ASSERT leaves only
  // this helper, and the test body goes on.
  void add(const vp::ProcessorJob& j) { ASSERT_TRUE(block_on(rt_, store_->store_job(j))->has_value()); }

  // One pass, run to its end on the runtime.
  void pass() {
    {
      // The flag is set by hand because the task is run directly and not through
      // spawn_processor_scheduler. The inner scope releases the mutex before block_on, so the task
      // can take it on the runtime's thread.
      std::lock_guard lk(sched_->state_mutex());
      sched_->state().pass_running = true;
    }
    ASSERT_TRUE(block_on(rt_, vp::processor_scheduler_task(sched_)));
  }

  // Returns a copy, so changing it has no effect on the store until it is passed to add(). An
  // unknown id records a failure and gives a default job.
  vp::ProcessorJob job(const std::string& id) {
    auto all = *store_->jobs();
    for (auto& j : all)
      if (j.id == id) return j;
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  // Declared first and so destroyed last, after the store, the scheduler and the host that were
  // built on it. The folder below likewise outlives the store whose file it holds.
  vorel::runtime::Runtime rt_{{1, 2}};
  vorel::test_support::TempDir dir_{"vorel-scheduler"};
  std::shared_ptr<FakeEnv> env_;
  std::shared_ptr<vp::ProcessorStore> store_;
  std::shared_ptr<vp::ProcessorScheduler> sched_;
  std::shared_ptr<vp::ProcessorHost> host_;
};

TEST_F(Scheduler, RunsQueuedJobsInStoreOrderAndStoresResults) {
  start_quietly();
  // Three polls are needed to reach Done, with a sleep after each of the first two, which is where
  // the compute time checked at the end comes from.
  env_->scripts["side"]->states = {state(Kind::Queued, 0.1), state(Kind::Running, 0.5),
                                   done({bpm(120), key()})};
  env_->scripts["tempo"]->states = {done({bpm(90)})};
  add(queued("a", "side", {Cap::BpmDetect, Cap::KeyDetect}));
  add(queued("b", "tempo", {Cap::BpmDetect}));
  pass();
  EXPECT_EQ(job("a").status, vp::ProcessorJobStatus::Done);
  EXPECT_EQ(job("a").progress, 1.0);
  EXPECT_EQ(job("a").attempts, 1u);
  EXPECT_EQ(job("b").status, vp::ProcessorJobStatus::Done);
  auto results = *store_->results();
  // Two results from job a and one from job b. Job a's come first because it was stored first and
  // ran to its end before b, so index 2 belongs to "tempo".
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].plugin_id, "side");
  EXPECT_EQ(results[2].plugin_id, "tempo");
  EXPECT_EQ(results[0].source_sha256, std::string(64, 'a'));
  EXPECT_GE(results[0].compute_ms, 1000.0);  // two polls of 500 ms on the manual clock
}

TEST_F(Scheduler, FailuresAndRetries) {
  struct Case {
    const char* what;
    std::deque<vp::ProcessorJobState> states;
    vp::ProcessorJobStatus status;
    std::uint32_t attempts;
    std::string code;
  };
  // The attempts column tells retried failures from final ones. Retryable errors and missed
  // deadlines stop after three attempts, all within a single pass. An incomplete result is final
  // at the first: the job asks for BPM and key, and the provider delivers only BPM.
  const std::vector<Case> cases = {
      {"retryable three times", {failed(true)}, vp::ProcessorJobStatus::Error, 3, "boom"},
      {"not retryable", {failed(false)}, vp::ProcessorJobStatus::Error, 1, "boom"},
      {"incomplete", {done({bpm(100)})}, vp::ProcessorJobStatus::Error, 1, "incomplete_result"},
      {"provider cancels", {state(Kind::Cancelled, 0.4)}, vp::ProcessorJobStatus::Cancelled, 1, ""},
      {"never finishes", {state(Kind::Running, 0.2)}, vp::ProcessorJobStatus::Error, 3, "host_error"},
  };
  start_quietly();
  int n = 0;
  for (const Case& c : cases) {
    auto script = env_->scripts["side"];
    // The script is shared by the cases and keeps its last state, so it must be replaced before
    // the next pass.
    script->states = c.states;
    script->cancels = 0;
    const std::string id = "c" + std::to_string(++n);
    add(queued(id, "side", {Cap::BpmDetect, Cap::KeyDetect}));
    pass();
    auto j = job(id);
    EXPECT_EQ(j.status, c.status) << c.what;
    EXPECT_EQ(j.attempts, c.attempts) << c.what;
    // A job without an error compares as empty text, which is what the provider-cancelled case
    // expects.
    EXPECT_EQ(j.error ? j.error->code : "", c.code) << c.what;
    if (c.status == vp::ProcessorJobStatus::Cancelled) {
      // The provider's last progress is kept and not reset when it cancels.
      EXPECT_EQ(j.progress, 0.4);
    }
    if (c.code == "host_error") {
      EXPECT_EQ(script->cancels, 3) << "one cancel at each deadline";
    }
  }
}

TEST_F(Scheduler, ChecksBeforeTheStart) {
  start_quietly();
  auto other_version = queued("v", "side", {Cap::BpmDetect});
  // The registered provider is at 1.0, so a job made for 0.9 must not run on it.
  other_version.plugin_version = "0.9";
  add(other_version);
  auto gone = queued("g", "side", {Cap::BpmDetect});
  // No media entry exists for this track. That ends in Cancelled rather than Error, and is not
  // retryable.
  gone.track_id = "missing";
  add(gone);
  auto changed = queued("d", "side", {Cap::BpmDetect});
  // The file's digest is still made of "a", so this job stands for audio that changed after it was
  // queued.
  changed.source_sha256 = std::string(64, 'b');
  add(changed);
  pass();
  EXPECT_EQ(job("v").error->code, "provider_unavailable");
  // The refusal comes before an attempt is counted.
  EXPECT_EQ(job("v").attempts, 0u);
  EXPECT_EQ(job("g").status, vp::ProcessorJobStatus::Cancelled);
  EXPECT_EQ(job("g").error->code, "source_unavailable");
  EXPECT_FALSE(job("g").error->retryable);
  EXPECT_EQ(job("d").error->code, "source_changed");
  // The script is empty in this test, so a start followed by a poll would have no state to return.
  EXPECT_EQ(env_->scripts["side"]->starts, 0);
}

TEST_F(Scheduler, NotReadyStartsNothingAndHeldProvidersWait) {
  start_quietly();
  env_->scripts["tempo"]->states = {done({bpm(90)})};
  // Stored ahead of "free" on purpose: the second pass must step over a held provider's job and go
  // on, not stop at it.
  add(queued("held", "side", {Cap::BpmDetect}));
  add(queued("free", "tempo", {Cap::BpmDetect}));
  env_->ready = false;
  // The pass comes back although the environment is not ready, so waiting for the retry is not
  // part of the pass itself.
  pass();
  EXPECT_EQ(job("free").status, vp::ProcessorJobStatus::Queued);
  env_->ready = true;
  auto lease = block_on(rt_, vp::hold_processor_provider(sched_, "side"));
  pass();
  EXPECT_EQ(job("held").status, vp::ProcessorJobStatus::Queued);
  EXPECT_EQ(job("free").status, vp::ProcessorJobStatus::Done);
  // A second hold of the same id: the first release leaves it held.
  auto second = block_on(rt_, vp::hold_processor_provider(sched_, "side"));
  lease->reset();
  // Holds are counted per id. With two taken, the first release leaves one, and the id goes from
  // the set only with the second.
  EXPECT_TRUE(sched_->state_copy().held_provider_ids.contains("side"));
  second->reset();
  EXPECT_FALSE(sched_->state_copy().held_provider_ids.contains("side"));
}

TEST_F(Scheduler, BeginProcessorChangeAnswersOnceTheRunningJobIsRecorded) {
  vp::SchedulerTimings t = sched_->timings();
  // Each poll moves the manual clock 500 ms without waiting, so the usual 10,000 ms would be gone
  // after 20 polls and the job would time out before the test could cancel it. The value 2^50
  // lasts over two million million polls.
  t.job_deadline_ms = std::int64_t{1} << 50;
  // A second scheduler on the same store and environment, because the timings are given at
  // construction.
  auto sched = std::make_shared<vp::ProcessorScheduler>(store_, env_, rt_.executor(), t);
  ASSERT_TRUE(block_on(rt_, store_->load()));
  {
    std::lock_guard lk(sched->state_mutex());
    sched->state().started = true;
  }
  auto script = env_->scripts["side"];
  {
    std::lock_guard lk(script->m);
    script->states = {state(Kind::Running, 0.3)};
  }
  add(queued("run", "side", {Cap::BpmDetect}));
  add(queued("next", "side", {Cap::BpmDetect}));
  // Unlike pass(), this returns at once and leaves the pass running in the background, so the
  // steps below must wait for states to appear.
  vp::spawn_processor_scheduler(sched);
  auto wait_until = [&](const std::string& id, vp::ProcessorJobStatus status) {
    // Gives up after 2000 steps of 5 ms, at least 10 s of real time, so a stuck scheduler fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && job(id).status != status; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return job(id).status == status;
  };
  // The change must meet a running job. Begun earlier, it might find nothing to cancel.
  ASSERT_TRUE(wait_until("run", vp::ProcessorJobStatus::Running));
  auto lease = block_on(rt_, vp::begin_processor_change(sched, "side"));
  ASSERT_TRUE(lease);
  // Needs no waiting: the call above returns only after the cancelled state is in the store.
  // "next" uses the same provider and stays queued while the lease is held.
  EXPECT_EQ(job("run").status, vp::ProcessorJobStatus::Cancelled);
  EXPECT_EQ(job("next").status, vp::ProcessorJobStatus::Queued);
  {
    std::lock_guard lk(script->m);
    EXPECT_GE(script->cancels, 1);
    // Has to be replaced before the lease is released. The old script repeats Running, so "next"
    // would never reach Done.
    script->states = {done({bpm(80)})};
  }
  lease->reset();  // the hold ends and a pass is asked for
  EXPECT_TRUE(wait_until("next", vp::ProcessorJobStatus::Done));
}

TEST_F(Scheduler, AJobWhoseStartCannotBeSavedStaysQueued) {
  start_quietly();
  add(queued("q", "side", {Cap::BpmDetect}));
  // A save writes to this temporary name first, so a folder in its place makes saving fail while
  // the store can still be read.
  fs::create_directory(path().string() + ".tmp");
  pass();
  EXPECT_EQ(job("q").status, vp::ProcessorJobStatus::Queued);
  // The running state must be saved before the provider is asked to start. Otherwise a job could
  // be working with no record of it on disk.
  EXPECT_EQ(env_->scripts["side"]->starts, 0);
  fs::remove(path().string() + ".tmp");
  env_->scripts["side"]->states = {done({bpm(1)})};
  pass();
  EXPECT_EQ(job("q").status, vp::ProcessorJobStatus::Done);
}

TEST_F(Scheduler, IntakeMakesReusesAndRetries) {
  ASSERT_TRUE(block_on(rt_, store_->load()));
  // Both capabilities default to the same provider, so a request without a capability list becomes
  // one job that carries both.
  ASSERT_TRUE(block_on(rt_, store_->set_default("bpm-detect", "side"))->has_value());
  ASSERT_TRUE(block_on(rt_, store_->set_default("key-detect", "side"))->has_value());
  auto enqueue = [&](std::optional<std::vector<Cap>> caps, bool retry) {
    auto r = block_on(rt_, vp::enqueue_track_analysis(sched_, "t1", caps, retry));
    ASSERT_TRUE(r && r->has_value());
  };
  enqueue(std::nullopt, false);
  // The repeated request matches the stored job in track, provider and digest, so it is reused and
  // the count below stays 1.
  enqueue(std::nullopt, false);
  auto jobs = *store_->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].capabilities, (std::vector<Cap>{Cap::BpmDetect, Cap::KeyDetect}));
  // Audio rewritten: a new job with the new digest.
  env_->digests[env_->media["t1"].audio_path] = std::string(64, 'c');
  enqueue(std::nullopt, false);
  jobs = *store_->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].source_sha256, std::string(64, 'c'));
  // A retry of one capability makes that capability's own job; once failed,
  // a retry queues it again from zero.
  enqueue(std::vector<Cap>{Cap::KeyDetect}, true);
  jobs = *store_->jobs();
  ASSERT_EQ(jobs.size(), 3u);
  // An edited copy, put back with add(), stands in for a job that has used up its three attempts.
  auto failed_job = jobs[2];
  failed_job.status = vp::ProcessorJobStatus::Error;
  failed_job.attempts = 3;
  failed_job.error = pa::ProcessorErrorV1{"x", "y", true};
  add(failed_job);
  enqueue(std::vector<Cap>{Cap::KeyDetect}, true);
  // Looked up by the old id: the retry reuses the failed record, clearing its error and its count,
  // rather than adding a fourth job.
  auto again = job(failed_job.id);
  EXPECT_EQ(again.status, vp::ProcessorJobStatus::Queued);
  EXPECT_EQ(again.attempts, 0u);
  EXPECT_FALSE(again.error);
}

TEST_F(Scheduler, InterruptedJobsAreQueuedAgainAtStart) {
  ASSERT_TRUE(block_on(rt_, store_->load()));
  auto j = queued("r", "side", {Cap::BpmDetect});
  // Stored as Running with one attempt, the record a process leaves behind when it ends in the
  // middle of a job.
  j.status = vp::ProcessorJobStatus::Running;
  j.attempts = 1;
  add(j);
  env_->ready = false;  // no pass runs the job meanwhile
  // A separate store on the same file, as after a restart. It is not loaded here, because starting
  // the scheduler does that.
  auto fresh = std::make_shared<vp::ProcessorStore>(rt_, path());
  auto sched = std::make_shared<vp::ProcessorScheduler>(fresh, env_, rt_.executor(),
                                                        sched_->timings());
  ASSERT_TRUE(block_on(rt_, vp::ensure_processor_scheduler_started(sched))->has_value());
  auto r = (*fresh->jobs())[0];
  EXPECT_EQ(r.status, vp::ProcessorJobStatus::Queued);
  // The interrupted try stays counted. The job is queued again, yet carries an error that says
  // why, so an error alone does not mean that a job has failed.
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.error->code, "interrupted");
  EXPECT_EQ(r.error->message, "Vorel closed during analysis");
}

TEST_F(Scheduler, CancellingATrackLeavesFinishedJobs) {
  start_quietly();
  auto d = queued("done", "side", {Cap::BpmDetect});
  d.status = vp::ProcessorJobStatus::Done;
  add(d);
  add(queued("waiting", "side", {Cap::BpmDetect}));
  ASSERT_TRUE(block_on(rt_, vp::cancel_track_processor_jobs(sched_, "t1"))->has_value());
  EXPECT_EQ(job("done").status, vp::ProcessorJobStatus::Done);
  EXPECT_EQ(job("waiting").status, vp::ProcessorJobStatus::Cancelled);
  // The id is noted in the scheduler's own state as well, besides the status written to the store.
  EXPECT_TRUE(sched_->state_copy().cancelled_job_ids.contains("waiting"));
}

TEST_F(Scheduler, DefaultsAndBenchmarks) {
  start_quietly();
  // A fresh store: the built-in DSP provider needs no acknowledgement.
  env_->providers[vp::kBuiltinDsp] = *vp::provider_info_from_builtin(vp::kBuiltinDsp);
  // "tempo" is installed but offers only BPM, so it cannot be the default for key detection.
  auto set = block_on(rt_, vp::set_default_provider(host_, Cap::KeyDetect, "tempo"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->error(), vp::kSelectionUnavailable);
  auto essentia = vp::provider_info_from_builtin("tq.vorel.builtin.essentia");
  ASSERT_TRUE(essentia);
  env_->providers[essentia->id] = *essentia;
  // This provider does offer BPM, so what stops it is the acknowledgement that has not been given.
  set = block_on(rt_, vp::set_default_provider(host_, Cap::BpmDetect, essentia->id));
  EXPECT_EQ(set->error(), vp::kAcknowledgementRequired);

  // Two entries but one provider: duplicates do not count towards the minimum of two.
  auto refused = block_on(rt_, vp::start_processor_benchmark(sched_, "t1", {"side", "side"}));
  EXPECT_EQ(refused->error(), "choose at least two different installed providers to benchmark");
  // Keeps the benchmark jobs from running, as no provider script is filled in this test.
  env_->ready = false;
  auto first = block_on(rt_, vp::start_processor_benchmark(sched_, "t1", {"side", "tempo"}));
  ASSERT_TRUE(first->has_value()) << first->error();
  EXPECT_EQ((**first).find("jobs")->as_array().size(), 2u);
  // Gives the two benchmarks different creation times, so their order in the list is defined. The
  // newer one comes first.
  env_->clock += 5;
  auto second = block_on(rt_, vp::start_processor_benchmark(sched_, "t1", {"tempo", "side"}));
  ASSERT_TRUE(second->has_value());
  auto list = vp::list_processor_benchmarks(*store_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].find("id"), *(**second).find("id"));
  const std::string text = vp::serialize_benchmark_export((*list)[0], 42);
  // rfind with position 0 tests only the start of the text, so this fixes the key order and the
  // indentation of the header, and the export time is the 42 passed in.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"exportedAt\": 42,\n  \"benchmark\": {", 0), 0u);
}

TEST(Store, FilesItCannotReadOrParse) {
  vorel::runtime::Runtime rt({1, 2});
  vorel::test_support::TempDir dir("vorel-processor-store");
  const fs::path file = dir.path() / "processor-jobs.json";
  {  // Missing: fresh, nothing written until the first save.
    vp::ProcessorStore store(rt, file);
    // A read before the load answers with an error rather than an empty list, so "not loaded"
    // cannot be taken for "no jobs".
    EXPECT_EQ(store.jobs().error().text(), "processor store was not loaded");
    ASSERT_TRUE(block_on(rt, store.load()));
    EXPECT_TRUE(store.fresh());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(block_on(rt, store.save())->has_value());
    EXPECT_TRUE(fs::exists(file));
  }
  auto corrupt_count = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      n += e.path().filename().string().rfind("processor-jobs.json.corrupt-", 0) == 0;
    return n;
  };
  for (int round = 1; round <= 2; ++round) {  // Unparseable: set aside, never over an earlier one.
    // The text is well-formed JSON, so it is the content that the store refuses. The temporary
    // stream closes at the end of the statement, before the load opens the file. The second round
    // writes a new file, as the first load moved the old one away.
    std::ofstream(file) << "{\"version\":2,\"jobs\":[{\"status\":\"paused\"}],\"results\":[]}";
    vp::ProcessorStore store(rt, file);
    ASSERT_TRUE(block_on(rt, store.load()));
    EXPECT_TRUE(store.fresh());
    EXPECT_EQ(corrupt_count(), round);
    EXPECT_TRUE(store.jobs()->empty());
  }
  // Unreadable (a folder, or a link to itself: both bind for root too): every
  // read and every change answers the read error, the file stays, and the
  // next load after the repair reads it.
  const struct {
    const char* what;
    // Puts something unreadable where the store file belongs. The link's target is its own name,
    // so following it never reaches a file.
    std::function<void()> spoil;
    std::string error;
  } faults[] = {
      {"a folder", [&] { fs::create_directory(file); },
       "could not read processor-jobs.json: Is a directory"},
      {"a link loop", [&] { fs::create_symlink(file.filename(), file); },
       "could not read processor-jobs.json: Too many levels of symbolic links"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    // Clears the file that the previous fault's repair left behind. For a link this removes the
    // link itself and does not follow it.
    fs::remove_all(file);
    f.spoil();
    vp::ProcessorStore store(rt, file);
    ASSERT_TRUE(block_on(rt, store.load()));
    // Unreadable is kept apart from missing. If it counted as fresh, the next save would replace a
    // file whose content was never seen.
    EXPECT_FALSE(store.fresh());
    EXPECT_EQ(store.settings().error().text(), f.error);
    EXPECT_EQ(store.jobs().error().text(), f.error);
    EXPECT_EQ(store.add_results({}).error().text(), f.error);
    EXPECT_EQ(block_on(rt, store.set_default("bpm-detect", "p"))->error().text(), f.error);
    EXPECT_EQ(block_on(rt, store.save())->error().text(), f.error);
    // The link test must come first, since is_directory follows links and would throw on the loop.
    EXPECT_TRUE(fs::is_symlink(file) || fs::is_directory(file));
    // Loading again while the fault is still there must repeat the same error and not fall back to
    // an empty store.
    ASSERT_TRUE(block_on(rt, store.load()));
    EXPECT_EQ(store.settings().error().text(), f.error);
    // Enough for both faults: it deletes an empty folder or the link itself.
    fs::remove(file);
    std::ofstream(file)
        << R"({"version":1,"jobs":[],"results":[],"settings":{"defaults":{"bpm-detect":"mine"}}})";
    ASSERT_TRUE(block_on(rt, store.load()));
    ASSERT_TRUE(store.settings().has_value()) << store.settings().error().text();
    EXPECT_EQ(store.settings()->defaults.at(Cap::BpmDetect), "mine");
  }
}

TEST(Store, ResultsOfOneIdentityReplaceEachOther) {
  vorel::runtime::Runtime rt({1, 2});
  vorel::test_support::TempDir dir("vorel-processor-store");
  vp::ProcessorStore store(rt, dir.path() / "p.json");
  ASSERT_TRUE(block_on(rt, store.load()));
  pa::ProcessorResultRecord r;
  r.track_id = "t";
  r.plugin_id = "p";
  r.config_hash = "h1";
  r.result = bpm(100);
  pa::ProcessorResultRecord other = r;
  // The two records differ only in their configuration hash, which is enough to keep them apart.
  other.config_hash = "h2";
  ASSERT_TRUE(store.add_results({r, other}));
  r.result = bpm(101);
  ASSERT_TRUE(store.add_results({r}));
  auto all = *store.results();
  ASSERT_EQ(all.size(), 2u);
  // The replaced record is taken out and the new one goes to the end: [h1, h2] becomes [h2, h1],
  // with 101 in place of 100.
  EXPECT_EQ(all[0].config_hash, "h2");
  EXPECT_EQ(std::get<pa::BpmDetectionValueV1>(all[1].result.value).bpm, 101);
  ASSERT_TRUE(block_on(rt, store.set_default("bpm-detect", "p"))->has_value());
  ASSERT_TRUE(block_on(rt, store.set_default("key-detect", "q"))->has_value());
  ASSERT_TRUE(block_on(rt, store.set_default("bpm-detect", ""))->has_value());
  ASSERT_TRUE(block_on(rt, store.set_default("bpm-detect", "p"))->has_value());
  auto text = std::string();
  std::ifstream in(dir.path() / "p.json");
  text.assign(std::istreambuf_iterator<char>(in), {});
  // bpm-detect was set first but is now written second. Its entry was taken out and added again at
  // the end, so the file keeps the order of setting and does not sort the names. Each set_default
  // saves by itself, so no separate save is needed before reading.
  EXPECT_LT(text.find("\"key-detect\": \"q\""), text.find("\"bpm-detect\": \"p\""));
}

// A settings change whose save fails is undone at once: the next successful
// save of anything else must not write it.
TEST(Store, ASettingsChangeIsKeptOnlyOnceSaved) {
  vorel::runtime::Runtime rt({1, 2});
  vorel::test_support::TempDir dir("vorel-processor-store");
  const fs::path file = dir.path() / "processor-jobs.json";
  const fs::path blocker = file.string() + ".tmp";  // the save's temporary name, taken by a folder
  // Returns the raw text, so the comparisons below catch any change in the file, not only in the
  // settings.
  auto on_disk = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  vp::ProcessorAcknowledgement ack;
  ack.version = "1.0.0";
  ack.acknowledged_at = 5;
  using Change = std::function<std::expected<void, pa::ProcessorError>(vp::ProcessorStore&)>;
  const struct {
    const char* what;
    Change change;
    // Tells whether the change can be seen in the settings. It must be false after the failed try
    // and true after the one that succeeds.
    std::function<bool(const vp::StoredSettings&)> changed;
  } cases[] = {
      {"set a default",
       [&](vp::ProcessorStore& s) { return *block_on(rt, s.set_default("bpm-detect", "late")); },
       [](const vp::StoredSettings& s) { return s.defaults.at(Cap::BpmDetect) == "late"; }},
      {"remove a default",
       [&](vp::ProcessorStore& s) {
         return *block_on(rt, s.set_default("bpm-detect", std::nullopt));
       },
       [](const vp::StoredSettings& s) { return !s.defaults.contains(Cap::BpmDetect); }},
      {"acknowledge",
       [&](vp::ProcessorStore& s) { return *block_on(rt, s.acknowledge("late", ack)); },
       [](const vp::StoredSettings& s) { return s.acknowledgements.contains("late"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(blocker);
    // Without the old file each case starts from a fresh store, and "first" is the only default it
    // holds.
    fs::remove(file);
    vp::ProcessorStore store(rt, file);
    ASSERT_TRUE(block_on(rt, store.load()));
    ASSERT_TRUE(block_on(rt, store.set_default("bpm-detect", "first"))->has_value());
    const std::string before = on_disk();
    // From here a save fails, though the store itself is loaded and can be changed in memory.
    fs::create_directory(blocker);
    auto failed = c.change(store);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(c.changed(*store.settings()));
    // Shows that the old value is back, which matters most for the removal: undoing it means
    // restoring what was there.
    EXPECT_EQ(store.settings()->defaults.at(Cap::BpmDetect), "first");
    EXPECT_EQ(on_disk(), before);
    fs::remove_all(blocker);
    ASSERT_TRUE(block_on(rt, store.save())->has_value());
    // The file matches byte for byte, so nothing of the failed change was left in memory waiting
    // for a later save.
    EXPECT_EQ(on_disk(), before);
    // The same change now goes through, so the earlier failure came from the blocked save and not
    // from the change.
    ASSERT_TRUE(c.change(store).has_value());
    EXPECT_TRUE(c.changed(*store.settings()));
  }
}

}  // namespace
