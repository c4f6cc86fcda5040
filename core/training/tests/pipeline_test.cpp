/*
 * Checks a training run in three layers: the client that starts a stage and polls it, the
 * functions that build stage parameters and apply stage outputs, and the whole pipeline over a
 * real job store. ScriptedSidecar answers requests from a queue, so a test must queue answers in
 * the order in which the client will ask. Its clock moves just when the client sleeps, so waits
 * take no real time. Rig wires the pipeline's hooks to a log that shows their order; add has to
 * claim and store the job before run_job runs it.
 */
#include "vorel/training/pipeline.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::training {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;
using sidecar::SidecarRequest;
using sidecar::SidecarRequestError;
using sidecar::SidecarResponse;

// Takes the value without a check, so the text must be valid JSON.
json::Value parse(std::string_view t) { return *json::parse(t); }

// A sidecar scripted by answers; every request is logged as "METHOD path".
struct ScriptedSidecar {
  using Answer = std::expected<SidecarResponse, SidecarRequestError>;
  // Used up from the front. An entry may be an error in place of a response, which plays a failure
  // to reach the sidecar.
  std::deque<Answer> answers;
  std::vector<std::string> log;
  // Has one entry per request, at the same index as log and timeouts; a request without a body
  // adds an empty string.
  std::vector<std::string> bodies;
  // Zero stands for a request that carried no timeout.
  std::vector<std::chrono::nanoseconds> timeouts;
  // Read by the client as its clock and advanced by its sleeps alone.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;

  // Queues a response whatever the status, so error answers such as 500 go through here as well.
  void ok(std::string body, std::uint16_t status = 200) { answers.push_back(SidecarResponse{status, {}, std::move(body)}); }
  // The callbacks hold this, so the script must outlive the client it returns.
  std::shared_ptr<TrainingSidecarClient> client(TrainingSidecarSettings settings = {}) {
    return std::make_shared<TrainingSidecarClient>(
        [this](SidecarRequest r) -> asio::awaitable<Answer> {
          log.push_back(r.method + " " + r.path);
          bodies.push_back(r.body.value_or(""));
          timeouts.push_back(r.timeout.value_or(std::chrono::nanoseconds(0)));
          // Cancel posts get a fixed answer and use up nothing, so a script lists just the start
          // and the polls. A request after the end of the script also gets an empty object.
          if (answers.empty() || r.path.ends_with("&cancel=1")) co_return SidecarResponse{200, {}, "{}"};
          Answer a = answers.front();
          answers.pop_front();
          co_return a;
        },
        settings,
        [this](std::chrono::milliseconds ms) -> asio::awaitable<void> {
          sleeps.push_back(ms);
          // Moving the clock by the sleep is what lets deadlines such as the cancel grace run out.
          now += ms;
          co_return;
        },
        [this] { return now; });
  }
};

// Kept apart from the gtest fixture so that Rig can also be built as a plain local object inside a
// loop.
struct RtBase {
  runtime::Runtime rt;
  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks until the coroutine ends, then unwraps what block_on returned.
    return *runtime::block_on(rt, std::move(op));
  }
};

struct Rt : ::testing::Test, RtBase {};
using Client = Rt;

TEST_F(Client, PollAnswersByTable) {
  struct Case {
    const char* poll;
    std::uint16_t status;
    const char* outcome;  // result JSON, or "!text", or "cancelled"
    const char* progress;
  };
  // Covers the fallbacks. A failure uses error.message just when error is an object, so the flat
  // string gives the generic stage text. An empty error on a 500 gives the HTTP code. A queued
  // state is neither running nor done, and it ends the run as failed.
  const Case cases[] = {
      {R"({"state":"done","result":{"a":1}})", 200, R"({"a":1})", ""},
      {R"({"state":"done"})", 200, "null", ""},
      {R"({"state":"cancelled"})", 200, "cancelled", ""},
      {R"({"state":"queued"})", 200, "!training stage export failed", ""},
      {R"({"state":"failed","error":{"message":"out of memory"}})", 200, "!out of memory", ""},
      {R"({"state":"failed","error":"flat"})", 200, "!training stage export failed", ""},
      {R"({"error":""})", 500, "!training sidecar refused: HTTP 500", ""},
      {R"({"error":"busy"})", 503, "!training sidecar refused: busy", ""},
      {"<html>", 200, "!the training sidecar answered without JSON", ""},
  };
  for (const Case& c : cases) {
    ScriptedSidecar s;
    // Five answers make one run: the start, three running polls, then the answer from the table.
    // The id j in this reply is not used; the polls below ask for the id that the caller passed
    // in.
    s.ok(R"({"jobId":"j"})");
    // 150 is clamped to 100 and the missing detail becomes the default text. In the next answer -3
    // becomes 0 and the empty detail is kept. After that the text "42" does not count as a number
    // and gives 0.
    s.ok(R"({"state":"running","percent":150})");
    s.ok(R"({"state":"running","percent":-3,"detail":""})");
    s.ok(R"({"state":"running","percent":"42","detail":"d"})");
    s.ok(c.poll, c.status);
    std::string progress;
    StageRunOptions o;
    o.progress = [&](double p, std::string d) { progress += std::to_string(int(p)) + ":" + d + ";"; };
    auto out = run(s.client()->run_stage("export", "tj-1:export", parse("{}"), o));
    const std::string want = c.outcome;
    if (want == "cancelled") {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, TrainingError::Kind::Cancelled);
    } else if (want[0] == '!') {
      // The leading mark in the table means an error text, so the comparison starts at index 1.
      ASSERT_FALSE(out.has_value()) << c.poll;
      EXPECT_EQ(fmt_training_error(out.error()), want.substr(1));
    } else {
      ASSERT_TRUE(out.has_value()) << c.poll;
      EXPECT_EQ(*out, parse(want));
    }
    // Exactly three reports: the final answer adds none, whichever way the run ends.
    EXPECT_EQ(progress, "100:Working\u2026;0:;0:d;");
    EXPECT_EQ(s.log[0], "POST /job");
    EXPECT_EQ(s.bodies[0], R"({"stage":"export","jobId":"tj-1:export","params":{}})");
    // The colon in the id has to be escaped in the query, while the JSON body above carries it as
    // is.
    EXPECT_EQ(s.log[1], "GET /job?id=tj-1%3Aexport");
    // The options set no interval, so this is the default of one second.
    EXPECT_EQ(s.sleeps.front(), std::chrono::milliseconds(1000));
    // Every request carries the per-request deadline.
    EXPECT_EQ(s.timeouts[1], std::chrono::seconds(30));
  }
}

TEST_F(Client, CancelIsSentBeforeEachPollAndAnIgnoredOneEndsAfterTheGrace) {
  ScriptedSidecar s;
  s.ok("{}");
  s.ok(R"({"state":"running"})");
  s.ok(R"({"state":"cancelled"})");
  StageRunOptions o;
  o.poll_interval_ms = 0;
  // The flag is already set before the run begins. The start is still posted, and the cancel goes
  // out ahead of the first poll.
  o.cancel = std::make_shared<std::atomic<bool>>(true);
  auto out = run(s.client()->run_stage("scan", "a b", parse("{}"), o));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, TrainingError::Kind::Cancelled);
  // The cancel is repeated because the first poll still said running. The script holds three
  // answers for these five requests, since the two cancel posts take none.
  EXPECT_EQ(s.log, (std::vector<std::string>{"POST /job", "POST /job?id=a%20b&cancel=1", "GET /job?id=a%20b",
                                             "POST /job?id=a%20b&cancel=1", "GET /job?id=a%20b"}));

  // A trainer that keeps running: the run ends cancelled once the grace is over.
  ScriptedSidecar stubborn;
  stubborn.ok("{}");
  // Far more running answers than the grace allows, so the script cannot run dry and end the run
  // for another reason.
  for (int i = 0; i < 100; ++i) stubborn.ok(R"({"state":"running"})");
  o.poll_interval_ms = 1000;
  TrainingSidecarSettings settings;
  // With polls one second apart, the cancel at 1 s plus 5 s of grace ends the run at 6 s, which is
  // the six sleeps expected below.
  settings.cancel_grace = std::chrono::milliseconds(5000);
  auto ended = run(stubborn.client(settings)->run_stage("scan", "j", parse("{}"), o));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, TrainingError::Kind::Cancelled);
  EXPECT_EQ(stubborn.sleeps.size(), 6u);  // first cancel at 1 s, given up at 6 s
}

TEST_F(Client, TransportFailuresEndTheRunWithTheirText) {
  ScriptedSidecar s;
  // The start request itself fails, so the run has to end with the transport's text.
  s.answers.push_back(std::unexpected(SidecarRequestError{SidecarRequestError::Kind::NotRunning, "tq.x", 0}));
  auto out = run(s.client()->run_stage("scan", "j", parse("{}"), {}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(fmt_training_error(out.error()), "no running sidecar for tq.x");
}

// The source folder need not exist, as no real sidecar reads it. The public-upload acknowledgement
// stays unset, which the digest test expects as null.
TrainingJobRecord sample_job(const fs::path& scratch) {
  TrainingJobRecord j;
  j.view.id = "tj-1";
  j.view.name = "demo";
  j.view.training_id = "t1";
  j.view.version = 3;
  j.view.categories = {contract::TrainingCategory::Groove, contract::TrainingCategory::Texture};
  j.view.visibility = contract::AdapterVisibility::Private;
  j.view.consent.rights_attested_at = 5;
  j.folder_path = "/songs";
  j.scratch_dir = scratch.string();
  return j;
}

TEST(StageIo, ParamsDigestAndOutputs) {
  TrainingJobRecord j = sample_job("/s");
  // Captures the job by reference, so the settings changed further down show up in later calls.
  auto params = [&](TrainingStageName s) { return json::to_compact_string(build_stage_params(j, s, 6)); };
  EXPECT_EQ(params(TrainingStageName::Scan), R"({"scratch":"/s","source":"/songs","ingest":true})");
  EXPECT_EQ(params(TrainingStageName::Stems), R"({"scratch":"/s"})");
  // The dataset stage takes the job's full category list, while the training stages take the one
  // category that their stage name stands for.
  EXPECT_EQ(params(TrainingStageName::Dataset), R"({"scratch":"/s","categories":["groove","texture"]})");
  EXPECT_EQ(params(TrainingStageName::TrainGroove),
            R"({"scratch":"/s","category":"groove","threads":6,"vramTotalMb":null})");
  j.view.advanced = contract::TrainingAdvancedSettings{};
  // Just the settings that were set are sent: epochs appears and no other key does. Without
  // advanced settings the whole settings object is left out, as in the groove case above.
  j.view.advanced->epochs = 4;
  j.vram_total_mb = std::optional<double>(8192);
  EXPECT_EQ(params(TrainingStageName::TrainTexture),
            R"({"scratch":"/s","category":"texture","threads":6,"vramTotalMb":8192,"settings":{"epochs":4}})");
  // sha256 of {"name":"demo","trainingId":"t1","publicUploadAcknowledgedAt":null,"rightsAttestedAt":5}
  EXPECT_EQ(consent_digest(j), storage::sha256_hex(
                                   R"({"name":"demo","trainingId":"t1","publicUploadAcknowledgedAt":null,"rightsAttestedAt":5})"));
  // The scan of a folder before there is a job does not ingest and stops at 200 tracks, unlike the
  // scan stage above.
  EXPECT_EQ(json::to_compact_string(build_training_scan_input("/f", "/s")),
            R"({"scratch":"/s","source":"/f","ingest":false,"maxTracks":200})");

  record_resolved_profile(j, TrainingStageName::TrainTexture, parse(R"({"tier":"balanced","rank":"16"})"));
  // A tier that is not text means no profile at all, so the size below stays 1.
  record_resolved_profile(j, TrainingStageName::TrainGroove, parse(R"({"tier":3})"));
  ASSERT_TRUE(j.view.profiles);
  EXPECT_EQ(j.view.profiles->size(), 1u);
  EXPECT_EQ(j.view.profiles->at(contract::TrainingCategory::Texture),
            (contract::TrainingResolvedProfile{"balanced", 16, std::nullopt, std::nullopt}));
  // With a usable tier the other fields are read leniently: the rank "abc" becomes 0, the number
  // 16 becomes the text "16", and an absent field stays unset.
  record_resolved_profile(j, TrainingStageName::TrainGroove, parse(R"({"tier":"x","rank":"abc","precision":16})"));
  EXPECT_EQ(j.view.profiles->at(contract::TrainingCategory::Groove),
            (contract::TrainingResolvedProfile{"x", 0, std::nullopt, "16"}));

  // A negative count becomes 0, and 61.5 seconds round up to 62.
  apply_scan_output(j, parse(R"({"trackCount":-4,"totalDurationSec":61.5})"));
  EXPECT_EQ(j.view.folder, (contract::TrainingFolderSummary{0, 62}));
  // A text count with no duration beside it leaves the earlier summary in place and does not reset
  // it.
  apply_scan_output(j, parse(R"({"trackCount":"12"})"));
  EXPECT_EQ(j.view.folder, (contract::TrainingFolderSummary{0, 62}));
}

TEST(StageIo, ExportArtifactsAndImportRequests) {
  test_support::TempDir dir;
  TrainingJobRecord j = sample_job(dir.path());
  fs::create_directories(dir.path() / "output");
  // The stream is a temporary that closes at the end of this statement, so the three bytes are on
  // disk before they are hashed.
  std::ofstream(dir.path() / "output" / "adapter_texture.safetensors") << "abc";
  auto hash = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
    auto d = storage::sha256_file(p);
    if (!d) return std::unexpected(d.error().text());
    return *d;
  };
  // Entries that are not known adapter files are skipped and do not fail the export: a foreign
  // name, a null name and a bare number leave one artifact out of four.
  auto applied = apply_export_output(
      j, parse(R"({"files":[{"name":"adapter_texture.safetensors"},{"name":"notes.txt"},{"name":null},7]})"), hash);
  ASSERT_TRUE(applied.has_value());
  ASSERT_EQ(j.view.artifacts.size(), 1u);
  EXPECT_EQ(j.view.artifacts[0].category, contract::TrainingCategory::Texture);
  // Size and hash come from the file under output in the scratch folder; the sidecar's answer
  // supplies just the name.
  EXPECT_EQ(j.view.artifacts[0].bytes, 3u);
  EXPECT_EQ(j.view.artifacts[0].sha256, storage::sha256_hex("abc"));
  EXPECT_EQ(apply_export_output(j, parse(R"({"files":[]})"), hash).error(), kNoArtifactsText);
  // A known adapter name without its file is an error of its own, distinct from an answer that
  // lists no artifacts.
  auto missing = apply_export_output(j, parse(R"({"files":[{"name":"adapter_groove.safetensors"}]})"), hash);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error(), kNoArtifactsText);

  // Set by hand, because the requests are built from the list and the groove file does not exist
  // on disk.
  j.view.artifacts = {{contract::TrainingCategory::Texture, "adapter_texture.safetensors", 3, "a"},
                      {contract::TrainingCategory::Groove, "adapter_groove.safetensors", 3, "b"}};
  auto requests = build_private_import_requests(j, 77);
  ASSERT_EQ(requests.size(), 2u);
  // Two artifacts need the category in the name to be told apart. With one left, at the end of
  // this test, the plain job name is used.
  EXPECT_EQ(requests[0].details.display_name, "demo (texture)");
  EXPECT_EQ(requests[1].details.display_name, "demo (groove)");
  EXPECT_EQ(requests[1].file, dir.path() / "output" / "adapter_groove.safetensors");
  EXPECT_EQ(requests[0].details.claimed_base_model, "ACE-Step 1.5");
  EXPECT_EQ(requests[0].details.training_version, 3u);
  EXPECT_EQ(requests[0].imported_at, 77);
  j.view.artifacts.pop_back();
  EXPECT_EQ(training_artifact_display_name(j, 0), "demo");
}

TEST(StageIo, ScanResultAndSkippedFiles) {
  // Odd entries are kept with fallback text so that the count stays right. A number turns into its
  // digits, and an array is joined as JavaScript would do it: [1,null] gives "1,".
  auto skipped = collect_training_skipped_files(
      parse(R"([{"name":"a.txt","reason":"not audio"},{"name":42,"reason":null},"x",{"name":[1,null]}])").as_array());
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped[0].name + "|" + skipped[0].reason, "a.txt|not audio");
  EXPECT_EQ(skipped[1].name + "|" + skipped[1].reason, "42|unsupported");
  EXPECT_EQ(skipped[2].name + "|" + skipped[2].reason, "unknown|unsupported");
  EXPECT_EQ(skipped[3].name, "1,");
  struct Case {
    const char* output;
    const char* path;
    const char* want;
  };
  // Shows the rounding and the fallbacks: 12.5 seconds become 13 and 12.49 become 12, a count of
  // 2.9 is cut to 2 and -1 becomes 0. A path ending in a slash has no last part, so the name falls
  // back to "folder". A skipped value that is not an array gives an empty list.
  const Case cases[] = {
      {R"({"trackCount":"12","totalDurationSec":12.5,"skipped":[]})", "/m/My Songs",
       R"({"folderToken":"t","folderName":"My Songs","trackCount":12,"totalDurationSec":13,"skipped":[],"preflight":{},"vramTotalMb":null})"},
      {R"({"trackCount":-1,"totalDurationSec":12.49,"skipped":"no"})", "/m/x/",
       R"({"folderToken":"t","folderName":"folder","trackCount":0,"totalDurationSec":12,"skipped":[],"preflight":{},"vramTotalMb":null})"},
      {R"({"trackCount":2.9,"skipped":[{}]})", "rel",
       R"({"folderToken":"t","folderName":"rel","trackCount":2,"totalDurationSec":0,"skipped":[{"name":"unknown","reason":"unsupported"}],"preflight":{},"vramTotalMb":null})"},
      // A backslash is part of a Linux folder name.
      {R"({})", "/music/AC\\DC",
       R"({"folderToken":"t","folderName":"AC\\DC","trackCount":0,"totalDurationSec":0,"skipped":[],"preflight":{},"vramTotalMb":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::to_compact_string(training_scan_result("t", c.path, parse(c.output), parse("{}"), std::nullopt)),
              c.want);
  // A known amount keeps its fraction, where the table above prints null for an unknown one.
  EXPECT_EQ(json::to_compact_string(training_scan_result("t", "/a", parse("{}"), parse("{}"), 6144.5)),
            R"({"folderToken":"t","folderName":"a","trackCount":0,"totalDurationSec":0,"skipped":[],"preflight":{},"vramTotalMb":6144.5})");
}

// The pipeline over a scripted sidecar and a real job store.
struct Rig : RtBase {
  // Declared first and so destroyed after the store and the context, which keep their files in it.
  test_support::TempDir dir;
  std::shared_ptr<TrainingStore> store;
  std::shared_ptr<TrainingPipelineContext> ctx = std::make_shared<TrainingPipelineContext>();
  ScriptedSidecar sidecar;
  // Holds the hook calls in order; the sidecar's requests are in its own log.
  std::vector<std::string> log;
  std::vector<TrainingProgressEvent> progress;

  // The hooks capture this, so a Rig must stay where it was built for as long as the context is in
  // use.
  Rig() {
    store = std::make_shared<TrainingStore>(
        std::make_shared<FileTrainingDocumentStore>(dir.path() / "training" / "jobs.json"),
        [] { return std::int64_t{1000}; }, nullptr);
    // No file exists yet, which loads as an empty store. Jobs are added after this.
    EXPECT_TRUE(store->ensure_loaded().has_value());
    ctx->store = store;
    ctx->poll_interval_ms = 0;
    // A granted hold hands back the step that gives it up again. A refused one has no such step,
    // so "release" cannot then appear in the log.
    ctx->acquire_training_hold = [this]() -> asio::awaitable<std::expected<TrainingPipelineContext::Step, std::string>> {
      log.push_back("hold");
      co_return TrainingPipelineContext::Step([this]() -> asio::awaitable<void> {
        log.push_back("release");
        co_return;
      });
    };
    ctx->start_training_sidecar = [this]() -> asio::awaitable<std::expected<void, std::string>> {
      log.push_back("start");
      co_return std::expected<void, std::string>();
    };
    ctx->stop_training_sidecar = [this]() -> asio::awaitable<void> {
      log.push_back("stop");
      co_return;
    };
    // Makes a new client on each call, but they share one script, so the answers carry on from
    // stage to stage.
    ctx->training_sidecar_client = [this] { return sidecar.client(); };
    ctx->training_thread_count = [] { return 2u; };
    ctx->publish_training_progress = [this](const TrainingProgressEvent& e) { progress.push_back(e); };
    ctx->sha256_file = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
      auto d = storage::sha256_file(p);
      if (!d) return std::unexpected(d.error().text());
      return *d;
    };
    ctx->register_private_training = [this](TrainingJobRecord j) -> asio::awaitable<std::expected<void, std::string>> {
      // Logs the artifact count to show that the export's output was applied before the
      // registration.
      log.push_back("register " + std::to_string(j.view.artifacts.size()));
      co_return std::expected<void, std::string>();
    };
    ctx->run_blocking = [](std::function<void()> f) -> asio::awaitable<void> {
      // Runs the work on the spot, which keeps the order of events fixed.
      f();
      co_return;
    };
  }
  // The id comes from sample_job and is the same on each call, so a Rig holds one job.
  std::string add(std::vector<TrainingStageName> stages) {
    TrainingJobRecord j = sample_job(dir.path() / "scratch");
    j.view.categories = {contract::TrainingCategory::Texture};
    j.view.stages = new_training_stage_list(stages);
    j.view.status = TrainingJobStatus::Running;
    // run_training_job expects the job to be claimed already and gives the claim up at the end,
    // which run_job checks.
    EXPECT_TRUE(store->claim_active(j.view.id));
    EXPECT_TRUE(store->add_job_and_save(j).has_value());
    return j.view.id;
  }
  // A null flag means that the run cannot be cancelled. The returned record is a copy taken after
  // the run.
  TrainingJobRecord run_job(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    // run unwraps a value, so the wrapper returns a dummy int. The lambda lives until run returns,
    // which keeps its captures valid while the coroutine uses them.
    run([&]() -> asio::awaitable<int> {
      co_await run_training_job("tj-1", ctx, cancel);
      co_return 0;
    }());
    EXPECT_FALSE(store->active_job().has_value());
    return *store->find("tj-1");
  }
};

struct Pipeline : ::testing::Test, Rig {};

TEST_F(Pipeline, RunsEveryStageAndEndsSaved) {
  add({TrainingStageName::Scan, TrainingStageName::TrainTexture, TrainingStageName::Export,
       TrainingStageName::Register});
  fs::create_directories(dir.path() / "scratch" / "output");
  // The scripted sidecar writes nothing, so the file that the export names has to be there
  // beforehand.
  std::ofstream(dir.path() / "scratch" / "output" / "adapter_texture.safetensors") << "weights";
  // Scan, training and export each take one start answer and then their polls. Register takes
  // none, since it goes through the hook and not the sidecar.
  sidecar.ok("{}");
  sidecar.ok(R"({"state":"running","percent":40,"detail":"reading"})");
  sidecar.ok(R"({"state":"done","result":{"trackCount":2,"totalDurationSec":9.4}})");
  sidecar.ok("{}");
  sidecar.ok(R"({"state":"done","result":{"tier":"balanced","rank":8}})");
  sidecar.ok("{}");
  sidecar.ok(R"({"state":"done","result":{"files":[{"name":"adapter_texture.safetensors"}]}})");
  auto job = run_job();
  EXPECT_EQ(job.view.status, TrainingJobStatus::Saved);
  for (const auto& s : job.view.stages) EXPECT_EQ(s.status, TrainingStageStatus::Done);
  // The last progress detail stays on the stage after it is done.
  EXPECT_EQ(job.view.stages[0].detail, "reading");
  EXPECT_EQ(job.view.folder, (contract::TrainingFolderSummary{2, 9}));
  EXPECT_EQ(job.view.artifacts.size(), 1u);
  // The registration happens while the hold is still in force, and the sidecar is stopped before
  // the hold is released.
  EXPECT_EQ(log, (std::vector<std::string>{"hold", "start", "register 1", "stop", "release"}));
  // Of the polls, one said running; the done answers do not produce an event.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].percent, 40);
  EXPECT_EQ(json::to_compact_string(training_progress_to_json(progress[0])),
            R"({"jobId":"tj-1","stage":"scan","percent":40,"detail":"reading"})");
  // The saved document has the final state.
  auto reloaded = FileTrainingDocumentStore(dir.path() / "training" / "jobs.json").load();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->document.jobs[0].view.status, TrainingJobStatus::Saved);
}

TEST_F(Pipeline, FailuresAndCancelsByTable) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    TrainingJobStatus status;
    const char* job_error;         // "" for none
    const char* first_stage;       // status text of stage 0
    const char* first_stage_error;
    // The expected hook calls. A hook that a case replaces does not log, so its name is missing
    // even though it was called.
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"hold refused",
       [](Rig& p) {
         // With no hold the sidecar is never started, yet stop is still called, and there is
         // nothing to release.
         p.ctx->acquire_training_hold = []() -> asio::awaitable<std::expected<TrainingPipelineContext::Step, std::string>> {
           co_return std::unexpected(std::string("A training is already running."));
         };
       },
       TrainingJobStatus::Failed, "A training is already running.", "queued", "", {"stop"}},
      {"sidecar cannot start",
       [](Rig& p) {
         // Fails between the hold and the first stage, so the error goes on the job, the stages
         // stay queued and the hold is still released.
         p.ctx->start_training_sidecar = []() -> asio::awaitable<std::expected<void, std::string>> {
           co_return std::unexpected(std::string("the training pack is not installed"));
         };
       },
       TrainingJobStatus::Failed, "the training pack is not installed", "queued", "", {"hold", "stop", "release"}},
      {"stage failure",
       [](Rig& p) {
         p.sidecar.ok("{}");
         // The raw string needs its own delimiter, because the message contains a closing
         // parenthesis followed by a quote, which would end a plain one.
         p.sidecar.ok(R"j({"state":"failed","error":{"message":"No space left on device (os error 28)"}})j");
       },
       TrainingJobStatus::Failed, "No space left on device (os error 28)", "failed",
       "No space left on device (os error 28)", {"hold", "start", "stop", "release"}},
      {"sidecar cancelled",
       [](Rig& p) {
         p.sidecar.ok("{}");
         // A cancel leaves the job without an error, while the stage that was under way is marked
         // failed with the text "cancelled".
         p.sidecar.ok(R"({"state":"cancelled"})");
       },
       TrainingJobStatus::Cancelled, "", "failed", "cancelled", {"hold", "start", "stop", "release"}},
  };
  for (const Case& c : cases) {
    // A new Rig per case gives an empty log, script and store, so the cases cannot affect each
    // other.
    Rig p;
    p.add({TrainingStageName::Scan, TrainingStageName::Register});
    c.setup(p);
    auto job = p.run_job();
    EXPECT_EQ(job.view.status, c.status) << c.name;
    EXPECT_EQ(job.view.error.value_or(""), c.job_error) << c.name;
    EXPECT_EQ(json::enum_text(job.view.stages[0].status), c.first_stage) << c.name;
    EXPECT_EQ(job.view.stages[0].error.value_or(""), c.first_stage_error) << c.name;
    // The run stops at the first stage that does not finish, so register is not touched.
    EXPECT_EQ(job.view.stages[1].status, TrainingStageStatus::Queued) << c.name;
    EXPECT_EQ(p.log, c.log) << c.name;
  }
}

TEST_F(Pipeline, CancelBeforeAStageAndResumeFromTheFirstUnfinished) {
  add({TrainingStageName::Scan, TrainingStageName::Stems, TrainingStageName::Register});
  // The flag is checked before the stage starts, so nothing is sent and the stage stays queued,
  // unlike a cancel in the middle of a stage.
  auto job = run_job(std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(job.view.status, TrainingJobStatus::Cancelled);
  EXPECT_EQ(job.view.stages[0].status, TrainingStageStatus::Queued);
  EXPECT_TRUE(sidecar.log.empty());

  // Scan done already: the run starts with stems; no registrar fails register.
  ASSERT_TRUE(store->update("tj-1", [](TrainingJobRecord& r) { r.view.stages[0].status = TrainingStageStatus::Done; }));
  // The first run gave up its claim when it ended, so a second run has to claim the job again.
  ASSERT_TRUE(store->claim_active("tj-1"));
  ctx->register_private_training = nullptr;
  sidecar.ok("{}");
  // A done answer without a result is enough here, as the stems stage has no output to apply.
  sidecar.ok(R"({"state":"done"})");
  job = run_job();
  // The first run sent no request, so index 0 belongs to this run and shows that the finished scan
  // was skipped.
  EXPECT_EQ(sidecar.bodies[0], R"({"stage":"stems","jobId":"tj-1:stems","params":{"scratch":")" +
                                   (dir.path() / "scratch").string() + "\"}}");
  EXPECT_EQ(job.view.status, TrainingJobStatus::Failed);
  EXPECT_EQ(job.view.error, std::string(kNoRegistrarText));
  // The same text lands on the stage and on the job, so both show why the run ended.
  EXPECT_EQ(job.view.stages[2].error, std::string(kNoRegistrarText));
}

}  // namespace
}  // namespace vorel::training
