/*
 * Runs built-in detector jobs on a real runtime and checks the state a caller gets back for good
 * audio, unusable input, time-outs, cancels and exceptions. A typical test builds a client from
 * the fixture, starts a job under its own id and lets settle poll until the job has stopped
 * running. Clients made in one test share the fixture's job table and its single pool thread, so a
 * job that never let go of its worker would block the next one. The last two tests drive the job
 * table directly, with a hand-moved clock where finish order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vorel/json/codec.hpp"
#include "vorel/processors/builtin/detect.hpp"
#include "vorel/processors/builtin/runner.hpp"
#include "vorel/processors/env.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "wav_fixture.hpp"

namespace {

namespace json = vorel::json;
namespace pa = vorel::processor_api;
namespace vp = vorel::processors;
using Cap = pa::ProcessorAnalysisCapability;
using vorel::processors::testing::clicks;
using vorel::processors::testing::write_wav16;

vp::ProcessorJobRequest request(std::string id, std::string path, std::vector<Cap> caps) {
  vp::ProcessorJobRequest r;
  r.job_id = std::move(id);
  r.input = {"track", std::move(path), std::string(64, '0')};
  r.capabilities = std::move(caps);
  return r;
}

// Polls until the job leaves the running state (an event, not a duration).
vp::ProcessorJobState settle(const vp::BuiltinProcessorClient& client, const std::string& id) {
  // The loop has no limit of its own. It ends because the client's time limit or the detector
  // itself moves the job out of Running, so a detector that waits for the stop flag needs a client
  // with a short limit or a cancel.
  for (;;) {
    auto s = client.poll_now(id);
    EXPECT_TRUE(s.has_value());
    // A failed poll ends the loop too, since there is no state to read. The EXPECT above has
    // already recorded the failure, and the caller gets a default state.
    if (!s || s->kind != vp::ProcessorJobStateKind::Running)
      return s ? *s : vp::ProcessorJobState{};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Fixture : ::testing::Test {
  // The second option gives the pool one thread, which the time-out and cancel tests rely on. As
  // the first member, the runtime is destroyed after the table and the folder.
  vorel::runtime::Runtime rt{vorel::runtime::RuntimeOptions{2, 1}};
  // Passed to the clients built below, so job ids must differ between clients of one test:
  // starting an id again replaces its record.
  std::shared_ptr<vp::BuiltinJobTable> table = std::make_shared<vp::BuiltinJobTable>();
  vorel::test_support::TempDir dir{"vorel-runner"};

  vp::BuiltinProcessorClient client(
      std::shared_ptr<const vp::BuiltinDetector> detector,
      std::string provider = std::string(vp::kBuiltinDspId),
      std::chrono::steady_clock::duration limit = vp::kBuiltinTimeLimit) {
    return vp::BuiltinProcessorClient(rt, std::move(provider), limit, table, std::move(detector));
  }
};

TEST_F(Fixture, RealDetectorsOnAWavFile) {
  const auto wav = (dir / "clicks.wav").string();
  // Clicks 22050 samples apart at 44100 samples a second come every 0.5 s, and 60 / 0.5 gives the
  // 120 BPM expected below.
  write_wav16(dir / "clicks.wav", clicks(44100 * 8, 22050));
  auto c = client(std::make_shared<vp::BuiltinDetector>());
  auto started =
      vorel::runtime::block_on(rt, c.start(request("j1", wav, {Cap::BpmDetect, Cap::KeyDetect})));
  // Two layers: the outer value says that block_on brought back an answer, the inner one that the
  // start itself succeeded.
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->has_value());
  auto s = settle(c, "j1");
  ASSERT_EQ(s.kind, vp::ProcessorJobStateKind::Done) << s.error.message;
  // Results stand in the order in which the request named its capabilities, so index 0 is the
  // tempo and index 1 the key.
  ASSERT_EQ(s.results.size(), 2u);
  EXPECT_EQ(s.results[0].capability(), Cap::BpmDetect);
  EXPECT_EQ(s.results[1].capability(), Cap::KeyDetect);
  EXPECT_NEAR(std::get<pa::BpmDetectionValueV1>(s.results[0].value).bpm, 120.0, 1.0);
  // Reading a finished job does not use it up: the awaitable poll must still return the same state
  // that settle got from poll_now.
  auto polled = vorel::runtime::block_on(rt, c.poll("j1"));
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->value(), s);
}

TEST_F(Fixture, BadInputFailsWithDetectorTexts) {
  write_wav16(dir / "short.wav", clicks(44100 * 2, 22050));
  write_wav16(dir / "silent.wav", std::vector<float>(44100 * 5, 0.0f));
  {
    // The inner scope closes the stream, so the bytes are in the file before a detector opens it.
    std::ofstream f(dir / "text.wav");
    f << "not a wav file at all";
  }
  struct C {
    std::string file;
    std::vector<Cap> caps;
    std::string message;
  };
  // The two-second file is too short only for tempo. Key analysis accepts it, so asking for the
  // key twice yields two results and fails later, when the results are checked, at index 1. An
  // empty capability list also gets that far, with 0 results where 1 or 2 are required.
  std::vector<C> cases = {
      {"short.wav", {Cap::BpmDetect, Cap::KeyDetect}, "audio is too short for tempo analysis"},
      {"silent.wav", {Cap::KeyDetect}, "audio has no tonal content"},
      {"silent.wav", {Cap::BpmDetect}, "audio has no measurable onsets"},
      {"text.wav", {Cap::BpmDetect}, "WAV container does not start with RIFF"},
      {"short.wav",
       {},
       "detector returned invalid results: results: expected 1 through 2 analysis results"},
      {"short.wav",
       {Cap::KeyDetect, Cap::KeyDetect},
       "detector returned invalid results: results[1].capability: duplicate analysis capability"},
  };
  auto c = client(std::make_shared<vp::BuiltinDetector>());
  int n = 0;
  for (const C& k : cases) {
    // A fresh id per case, bad0, bad1 and so on, keeps settle from reading the outcome of an
    // earlier case.
    const std::string id = "bad" + std::to_string(n++);
    c.start_now(request(id, (dir / k.file).string(), k.caps));
    auto s = settle(c, id);
    ASSERT_EQ(s.kind, vp::ProcessorJobStateKind::Error) << k.file;
    // Compares the whole error, so the retryable flag must be false as well: the same file would
    // fail the same way again.
    EXPECT_EQ(s.error, (pa::ProcessorErrorV1{"detector_failed", k.message, false})) << k.file;
  }
  // a missing file: the read failure's text, not retryable
  c.start_now(request("missing", (dir / "nope.wav").string(), {Cap::BpmDetect}));
  auto s = settle(c, "missing");
  ASSERT_EQ(s.kind, vp::ProcessorJobStateKind::Error);
  EXPECT_EQ(s.error.code, "detector_failed");
  EXPECT_FALSE(s.error.retryable);
  EXPECT_FALSE(s.error.message.empty());
}

// A pipe in the audio file's place fails the job at once with the reader's
// refusal; the worker is not held waiting for a writer.
TEST_F(Fixture, APipeForAudioFailsWithoutHoldingTheWorker) {
  const auto pipe = dir / "pipe.wav";
  vorel::test_support::make_fifo(pipe);
  auto c = client(std::make_shared<vp::BuiltinDetector>());
  // The helper's result is empty when the call did not come back, which the first ASSERT below
  // reports instead of letting the test hang.
  auto s = vorel::test_support::returns_beside_fifos({pipe}, [&c, pipe] {
    c.start_now(request("pipe", pipe.string(), {Cap::BpmDetect}));
    return settle(c, "pipe");
  });
  ASSERT_TRUE(s) << "the detector waited on the pipe";
  ASSERT_EQ(s->kind, vp::ProcessorJobStateKind::Error);
  EXPECT_EQ(s->error, (pa::ProcessorErrorV1{"detector_failed",
                                            "cannot read WAV file: not a regular file", false}));
}

// The environment's file digest, which the intake and the scheduler take of
// a track's audio, refuses a pipe rather than waiting in its open; the text
// is the file error's own.
TEST_F(Fixture, TheEnvironmentsDigestRefusesAPipe) {
  const auto pipe = dir / "pipe.wav";
  vorel::test_support::make_fifo(pipe);
  auto env = vp::make_standard_processor_env(rt, vp::StandardEnvHandles{});
  auto digest = vorel::test_support::returns_beside_fifos({pipe}, [this, env, pipe] {
    return vorel::runtime::block_on(rt, env->sha256_file(pipe.string()));
  });
  // Three layers are opened in order: whether the call came back at all, whether block_on has an
  // answer, and whether the digest itself failed.
  ASSERT_TRUE(digest) << "the digest waited on the pipe";
  ASSERT_TRUE(digest->has_value());
  ASSERT_FALSE(**digest);
  EXPECT_EQ((*digest)->error().text(), "not a regular file");
  EXPECT_EQ((*digest)->error().kind, pa::ProcessorError::Kind::FileSystem);
}

TEST_F(Fixture, ProvidersTheCoreCannotRun) {
  std::vector<float> x = clicks(44100 * 5, 22050);
  struct C {
    std::string_view id;
    Cap cap;
    std::string message;
  };
  // Two refusals are told apart: a capability the provider has but the Core cannot run, and one it
  // does not have. Ids match by exact case, so the upper-case DSP id gets the second text even for
  // bpm-detect.
  std::vector<C> cases = {
      {vp::kBuiltinEssentiaId, Cap::BpmDetect,
       "built-in provider tq.vorel.builtin.essentia is not available in the Core"},
      {vp::kBuiltinEssentiaId, Cap::KeyDetect,
       "built-in provider tq.vorel.builtin.essentia is not available in the Core"},
      {vp::kBuiltinAubioId, Cap::BpmDetect,
       "built-in provider tq.vorel.builtin.aubio is not available in the Core"},
      {vp::kBuiltinAubioId, Cap::KeyDetect,
       "built-in provider tq.vorel.builtin.aubio does not support key-detect"},
      {vp::kBuiltinMusicTempoId, Cap::BpmDetect,
       "built-in provider tq.vorel.builtin.musictempo is not available in the Core"},
      {vp::kBuiltinMusicTempoId, Cap::KeyDetect,
       "built-in provider tq.vorel.builtin.musictempo does not support key-detect"},
      {"TQ.VOREL.BUILTIN.DSP", Cap::BpmDetect,
       "built-in provider TQ.VOREL.BUILTIN.DSP does not support bpm-detect"},
  };
  for (const C& c : cases) {
    // Calls the dispatch directly with samples, without a client or a job record, so the error is
    // the bare text.
    auto r = vp::dispatch_builtin_capability(c.id, c.cap, x, 44100);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST_F(Fixture, UnknownJobAndCancelAlwaysSucceeds) {
  auto c = client(std::make_shared<vp::BuiltinDetector>());
  // Polling an id that has no record is an error, while cancelling it below succeeds, so a caller
  // may cancel without first checking that the job exists.
  auto p = c.poll_now("never");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "built-in detector job is unknown");
  EXPECT_FALSE(p.error().is_coded());
  auto cancelled = vorel::runtime::block_on(rt, c.cancel("never"));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->has_value());
}

// A detect function that holds its worker until the stop flag is set.
struct Gate {
  // Guards both counters. A waiter on cv must hold it while it tests them.
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  int left = 0;
};

// The lambda owns a share of the gate, so a worker still running when the test body ends does not
// touch a destroyed one.
std::shared_ptr<vp::BuiltinDetector> stop_waiting_detector(std::shared_ptr<Gate> gate) {
  return std::make_shared<vp::BuiltinDetector>(
      [gate](std::string_view, const std::string& path, const std::vector<Cap>&,
             const std::atomic<bool>* stop) -> std::expected<json::Value, pa::ProcessorErrorV1> {
        {
          // The lock covers only the count. Held through the loop below, it would block a test
          // that wants to read the counters.
          std::lock_guard l(gate->m);
          ++gate->entered;
        }
        gate->cv.notify_all();
        // The path serves as a switch and no file is opened: "hold" keeps the worker until the
        // stop flag is set, other paths return at once.
        if (path == "hold") {
          while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
          std::lock_guard l(gate->m);
          ++gate->left;
        }
        gate->cv.notify_all();
        // A stopped job also returns a valid result. If the table accepted late outcomes, a
        // timed-out or cancelled job would turn into Done, which is what the tests below look for.
        return json::Value(json::Array{
            json::to_value(pa::ProcessorResultValue{pa::BpmDetectionValueV1{{}, 100.0, 0.5, {}}})});
      });
}

TEST_F(Fixture, TimeOutIsRetryableAndFreesTheOnlyWorker) {
  auto gate = std::make_shared<Gate>();
  // The 20 ms limit is what ends this job, as nothing else sets its stop flag. The second client
  // keeps the default limit.
  auto c = client(stop_waiting_detector(gate), std::string(vp::kBuiltinDspId),
                  std::chrono::milliseconds(20));
  c.start_now(request("slow", "hold", {Cap::BpmDetect}));
  auto s = settle(c, "slow");
  ASSERT_EQ(s.kind, vp::ProcessorJobStateKind::Error);
  EXPECT_EQ(s.error, (pa::ProcessorErrorV1{"detector_failed", "analysis timed out", true}));
  // The pool has one thread: this job runs only because the stop flag freed it.
  auto d = client(stop_waiting_detector(gate));
  d.start_now(request("next", "quick", {Cap::BpmDetect}));
  auto n = settle(d, "next");
  EXPECT_EQ(n.kind, vp::ProcessorJobStateKind::Done);
  // the timed-out worker's late outcome was dropped
  EXPECT_EQ(settle(c, "slow").error.message, "analysis timed out");
}

TEST_F(Fixture, CancelRightAfterStartStaysCancelled) {
  auto gate = std::make_shared<Gate>();
  auto c = client(stop_waiting_detector(gate));
  c.start_now(request("c1", "hold", {Cap::BpmDetect}));
  c.cancel_now("c1");
  {
    // The predicate is tested before waiting, so a worker that ended earlier is not missed. The
    // count is exactly 1 because the next job on this gate starts only afterwards.
    std::unique_lock l(gate->m);
    gate->cv.wait(l, [&] { return gate->left == 1; });  // the worker has ended
  }
  // let the job's task see the outcome; it must not overwrite the cancel
  auto d = client(stop_waiting_detector(gate));
  d.start_now(request("after", "quick", {Cap::BpmDetect}));
  settle(d, "after");
  auto s = c.poll_now("c1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kind, vp::ProcessorJobStateKind::Cancelled);
  EXPECT_EQ(s->progress, 0.0);
}

TEST_F(Fixture, ExceptionInDetectIsRetryableWithItsText) {
  auto c = client(std::make_shared<vp::BuiltinDetector>(
      [](std::string_view, const std::string&, const std::vector<Cap>&,
         const std::atomic<bool>*) -> std::expected<json::Value, pa::ProcessorErrorV1> {
        // An exception is reported as retryable, unlike an error the detector returns itself,
        // which keeps its own flag.
        throw std::runtime_error("detector blew up");
      }));
  c.start_now(request("x", "any", {Cap::BpmDetect}));
  auto s = settle(c, "x");
  ASSERT_EQ(s.kind, vp::ProcessorJobStateKind::Error);
  EXPECT_EQ(s.error, (pa::ProcessorErrorV1{"detector_failed", "detector blew up", true}));
}

TEST(BuiltinJobTable, PruningRemovesHalfTheFinishedPlusOneOldestFirst) {
  std::int64_t clock = 1000;
  vp::BuiltinJobTable table([&] { return clock; });
  for (int i = 0; i < 256; ++i) table.insert_running("job" + std::to_string(i));
  // ten finished, job9 the oldest finish ... job0 the newest
  for (int i = 9; i >= 0; --i) {
    // Moving the clock before each finish gives distinct times, from 1001 for job9 to 1010 for
    // job0, so the oldest-first order is fully determined.
    ++clock;
    table.finish("job" + std::to_string(i), vp::BuiltinJobStatus::Cancelled, std::nullopt,
                 std::nullopt);
  }
  table.insert_running("new");
  // The insert finds 256 records, 10 of them finished, and removes 10 / 2 + 1 = 6, job9 down to
  // job4. With the new one that leaves 251.
  EXPECT_EQ(table.size(), 256u - 6u + 1u);
  for (int i = 9; i >= 4; --i) EXPECT_FALSE(table.find("job" + std::to_string(i))) << i;
  for (int i = 3; i >= 0; --i) EXPECT_TRUE(table.find("job" + std::to_string(i))) << i;
  // Running records are not candidates, however long ago they were inserted.
  EXPECT_TRUE(table.find("job10"));
  // the first finish wins
  table.finish("job3", vp::BuiltinJobStatus::Failed, std::nullopt, std::nullopt);
  EXPECT_EQ(table.find("job3")->status, vp::BuiltinJobStatus::Cancelled);
  // no finished record: nothing is removed
  vp::BuiltinJobTable full([] { return 0; });
  // The last insert meets 256 running records and has nothing to prune, so the table grows past
  // that size rather than dropping live work.
  for (int i = 0; i < 257; ++i) full.insert_running("r" + std::to_string(i));
  EXPECT_EQ(full.size(), 257u);
}

TEST(BuiltinJobTable, SecondStartReplacesTheRecord) {
  vp::BuiltinJobTable table;
  table.insert_running("same");
  table.fail("same", "first", false);
  // Starting an id again must clear the old error too, or a poll of the new run could show the
  // failure of the previous one.
  table.insert_running("same");
  auto j = table.find("same");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, vp::BuiltinJobStatus::Running);
  EXPECT_FALSE(j->error.has_value());
}

}  // namespace
