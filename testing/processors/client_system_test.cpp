// The processor protocol client on the real sidecar transport, against the
// processor stand-in launched by the real supervisor. One stand-in serves
// the whole table: each row sets the faults of its next job through
// POST /debug/faults.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/plugins/sidecar_manifest.hpp"
#include "vorel/processors/results.hpp"
#include "vorel/processors/sidecar_client.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/process.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/config.hpp"
#include "vorel/sidecar/supervisor.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vorel::json;
namespace pa = vorel::processor_api;
namespace vp = vorel::processors;
namespace sc = vorel::sidecar;
using Cap = pa::ProcessorAnalysisCapability;
using vorel::runtime::block_on;

constexpr const char* kId = "tq.test.processor";

// Node's own encodeURIComponent is the reference for path encoding. The text goes between single
// quotes unescaped, so it must not contain a single quote. If popen fails the result is empty,
// which the caller's assert catches.
std::string node_encode(const std::string& s) {
  std::string cmd =
      "node -e 'process.stdout.write(encodeURIComponent(process.argv[1]))' '" + s + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

class ClientTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorel::runtime::start_orphan_reaper();
    rt_ = new vorel::runtime::Runtime({.worker_threads = 2, .blocking_threads = 2});
    dir_ = new vorel::test_support::TempDir("vorel-processor-client");
    const fs::path root = dir_->path() / "plugins";
    const fs::path folder = root / kId / "1.0.0";
    fs::create_directories(folder);
    fs::copy_file(fs::path(VOREL_SOURCE_DIR) / "testing/standins/processor_standin.py",
                  folder / "processor_standin.py");
    std::ofstream(root / kId / "current.txt") << "1.0.0\n";
    // Audio the stand-in hashes itself.
    audio_ = (dir_->path() / "track.wav").string();
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next line hashes it.
    std::ofstream(audio_, std::ios::binary) << std::string(4096, 'a');
    sha_ = vorel::storage::sha256_file(audio_)->hex;
    counts_ = (dir_->path() / "counts.json").string();

    sc::SupervisorConfig config;
    config.plugins_root = root;
    config.thread_count = [] { return 2u; };
    supervisor_ = new std::shared_ptr<sc::SidecarSupervisor>(
        sc::SidecarSupervisor::create(config, rt_->executor()));
    vorel::plugins::SidecarManifest m;
    m.id = kId;
    m.version = "1.0.0";
    m.kind = "processor";
    vorel::plugins::ExecutableSpec exe;
    exe.bin = "processor_standin.py";
    // WireFormOfRequests reads the count file back. The traces in the fault table, where a normal
    // job ends on its fourth poll, go with this poll setting.
    exe.args = std::vector<std::string>{"--count-file", counts_, "--polls-to-done", "2"};
    m.executable = exe;
    auto started = block_on(*rt_, (*supervisor_)->start_sidecar(m));
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << started->error().text();
    transport_ = new std::shared_ptr<sc::SidecarTransport>(
        std::make_shared<sc::SidecarTransport>(*supervisor_));
  }

  // Everything stops in order before the process exits: left running, the
  // supervisor's relaunch of the stand-in (after the last test's exit) raced
  // the destruction of the program's static objects and crashed at exit. The
  // process layer reports a child's end to the runtime that started it, so
  // the sidecars stop before the runtime goes.
  static void TearDownTestSuite() {
    (void)block_on(*rt_, (*supervisor_)->stop_all_sidecars());
    // The transport was built on the supervisor and the supervisor on the runtime's executor, so
    // they are deleted in reverse order. The directory with the script and the audio goes last.
    delete transport_;
    delete supervisor_;
    delete rt_;
    delete dir_;
  }

  static vp::SidecarProcessorClient client() {
    vp::SidecarClientLimits limits;
    // One limit of 1.5 s serves all three calls. The rows with a hang fault each wait this long
    // before the timeout message appears.
    limits.start = limits.poll = limits.cancel = std::chrono::milliseconds(1500);
    return vp::SidecarProcessorClient(kId, *transport_, limits);
  }

  static json::Value debug(std::string method, std::string path,
                           std::optional<std::string> body = {}) {
    sc::SidecarRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (body) r.json_text(*body);
    auto res = block_on(*rt_, (*transport_)->send_buffered(kId, r));
    EXPECT_TRUE(res.has_value() && res->has_value());
    if (!res || !*res) return json::Value();
    auto v = json::parse((*res)->body);
    return v ? *v : json::Value();
  }

  // Names are quoted but not escaped, so they must be plain text. Two names a and b become
  // ["a","b"], and an empty list becomes [], the setting for a job without faults.
  static void set_faults(const std::vector<std::string>& faults) {
    std::string list = "[";
    for (std::size_t i = 0; i < faults.size(); ++i) list += (i ? ",\"" : "\"") + faults[i] + "\"";
    debug("POST", "/debug/faults", list + "]");
  }

  static vp::ProcessorJobRequest request(std::string id, std::vector<Cap> caps) {
    vp::ProcessorJobRequest r;
    r.job_id = std::move(id);
    r.input = {"track-1", audio_, sha_};
    r.capabilities = std::move(caps);
    return r;
  }

  // A coded error prints as "coded busy/processor is busy/true", with the retry flag last. Other
  // errors print only their text, so an expected line also pins down which kind of error arose.
  static std::string describe_error(const pa::ProcessorError& e) {
    return e.is_coded() ? "coded " + e.coded.code + "/" + e.text() + "/" +
                              (e.coded.retryable ? "true" : "false")
                        : e.text();
  }

  // Progress is shown only for cancelled and error states, in the JavaScript number form, so zero
  // prints as "0" and two thirds as "0.6666666666666666". A done state lists its capabilities in
  // the order of the results.
  static std::string describe(const vp::ProcessorJobState& s) {
    switch (s.kind) {
      case vp::ProcessorJobStateKind::Queued:
        return "queued";
      case vp::ProcessorJobStateKind::Running:
        return "running";
      case vp::ProcessorJobStateKind::Cancelled:
        return "cancelled " + json::js_number_to_string(s.progress);
      case vp::ProcessorJobStateKind::Error:
        return "error " + s.error.code + "/" + s.error.message + "/" +
               (s.error.retryable ? "true" : "false") + " " + json::js_number_to_string(s.progress);
      case vp::ProcessorJobStateKind::Done: {
        std::string out = "done";
        for (const auto& r : s.results)
          out += " " + std::string(pa::capability_name(r.capability()));
        return out;
      }
    }
    return "?";
  }

  // Start, then poll until a final state, a failure or `max_polls` polls.
  static std::string run(const std::string& id, std::vector<Cap> caps,
                         std::vector<vp::ProcessorJobState>* final_state = nullptr,
                         int max_polls = 8) {
    auto c = client();
    auto started = block_on(*rt_, c.start(request(id, std::move(caps))));
    if (!started->has_value()) return "start: " + describe_error(started->error());
    std::string trace;
    // There is no pause between polls; the loop is bounded by the number of polls and not by time.
    for (int i = 0; i < max_polls; ++i) {
      auto s = block_on(*rt_, c.poll(id));
      // The comma goes in before the outcome of the poll is known, so a failure on the second poll
      // reads "queued,poll: ...".
      if (!trace.empty()) trace += ",";
      if (!s->has_value()) return trace + "poll: " + describe_error(s->error());
      trace += describe(**s);
      auto k = (*s)->kind;
      if (k == vp::ProcessorJobStateKind::Done || k == vp::ProcessorJobStateKind::Error ||
          k == vp::ProcessorJobStateKind::Cancelled) {
        // Stored only for a final state, so after a failed start or poll the vector stays empty
        // and the caller can tell by its size.
        if (final_state) final_state->push_back(**s);
        return trace;
      }
    }
    return trace;
  }

  static vorel::runtime::Runtime* rt_;
  static vorel::test_support::TempDir* dir_;
  static std::shared_ptr<sc::SidecarSupervisor>* supervisor_;
  static std::shared_ptr<sc::SidecarTransport>* transport_;
  static std::string audio_, sha_, counts_;
};

vorel::runtime::Runtime* ClientTable::rt_ = nullptr;
vorel::test_support::TempDir* ClientTable::dir_ = nullptr;
std::shared_ptr<sc::SidecarSupervisor>* ClientTable::supervisor_ = nullptr;
std::shared_ptr<sc::SidecarTransport>* ClientTable::transport_ = nullptr;
std::string ClientTable::audio_, ClientTable::sha_, ClientTable::counts_;

struct Row {
  std::vector<std::string> faults;
  std::vector<Cap> caps;
  std::string outcome;
};

TEST_F(ClientTable, StartAndPollFaults) {
  // The three answers a normal job gives before its final state. It ends in a comma so that the
  // fourth poll's text can be added directly.
  const std::string ran = "queued,running,running,";
  const std::string invalid = "processor returned invalid results: ";
  const std::vector<Cap> both{Cap::BpmDetect, Cap::KeyDetect};
  const std::vector<Cap> tempo{Cap::BpmDetect};
  const std::vector<Cap> key{Cap::KeyDetect};
  // Outcomes that begin with "start:" end before the first poll. Some rows pin down the order and
  // limits of the checks: when progress and status are both wrong, the progress error is the one
  // reported; a version sent as a float is accepted while one sent as a string is refused; and a
  // job may go from running back to queued.
  std::vector<Row> rows = {
      {{}, both, ran + "done bpm-detect key-detect"},
      {{"start-refused"}, tempo, "start: coded busy/processor is busy/true"},
      {{"start-refused-no-error"},
       tempo,
       "start: coded invalid_response/processor returned an invalid error/false"},
      {{"start-accepted-string"}, tempo, "start: processor returned an invalid start response"},
      {{"start-version-2"}, tempo, "start: processor rejected a mismatched protocol or job id"},
      {{"start-version-string"},
       tempo,
       "start: processor rejected a mismatched protocol or job id"},
      {{"start-jobid-case"}, tempo, "start: processor rejected a mismatched protocol or job id"},
      {{"start-version-float"}, tempo, ran + "done bpm-detect"},
      {{"start-503"}, tempo, "start: processor sidecar HTTP 503"},
      {{"start-array"}, tempo, "start: processor sidecar HTTP 200"},
      {{"start-204"}, tempo, "start: processor sidecar HTTP 204"},
      {{"start-huge"}, tempo, "start: response body is too large"},
      {{"start-hang"}, tempo, "start: The operation was aborted due to timeout"},
      {{"progress-1.5"}, tempo, "poll: processor returned invalid progress"},
      {{"progress-negative"}, tempo, "poll: processor returned invalid progress"},
      {{"progress-string"}, tempo, "poll: processor returned invalid progress"},
      {{"progress-absent", "status-unknown"}, tempo, "poll: processor returned invalid progress"},
      {{"status-capital"}, tempo, "poll: processor returned an invalid job state"},
      {{"status-unknown"}, tempo, "poll: processor returned an invalid job state"},
      {{"done-early"}, tempo, ran + "poll: processor returned an invalid job state"},
      {{"done-no-results"},
       tempo,
       ran + "poll: " + invalid + "results: expected 1 through 2 analysis results"},
      {{"results-bpm-0"},
       tempo,
       ran + "poll: " + invalid +
           "results[0].value.bpm: expected a finite value from 1 through 1000"},
      {{"results-nine-alternatives"},
       tempo,
       ran + "poll: " + invalid +
           "results[0].value.alternatives: expected an array of at most 8 alternatives"},
      {{"results-flat-key"},
       key,
       ran + "poll: " + invalid +
           "results[0].value.pitchClass: expected a canonical sharp pitch class"},
      {{"results-duplicate-capability"},
       tempo,
       ran + "poll: " + invalid + "results[1].capability: duplicate analysis capability"},
      {{"error-state"},
       tempo,
       ran + "error model_failed/the model crashed/true 0.6666666666666666"},
      {{"error-state-no-error"},
       tempo,
       ran + "error invalid_response/processor returned an invalid error/false 0.6666666666666666"},
      {{"cancelled-mid"}, tempo, ran + "cancelled 0.4"},
      {{"queued-mid"}, tempo, "queued,running,queued,done bpm-detect"},
      {{"running-forever"}, tempo, "queued,running,running,running,running"},
      {{"poll-204"}, tempo, "poll: processor sidecar HTTP 204"},
      {{"poll-jobid-other"}, tempo, "poll: processor returned a mismatched protocol or job id"},
      {{"poll-version-2"}, tempo, "poll: processor returned a mismatched protocol or job id"},
      {{"poll-huge"}, tempo, "poll: response body is too large"},
      {{"poll-hang"}, tempo, "poll: The operation was aborted due to timeout"},
  };
  int n = 0;
  for (const Row& row : rows) {
    set_faults(row.faults);
    const std::string id = "job-" + std::to_string(n++);
    // The running-forever job reaches no final state, so it gets five polls, the number of states
    // in its expected trace. The other jobs end within eight.
    EXPECT_EQ(run(id, row.caps, nullptr,
                  row.faults == std::vector<std::string>{"running-forever"} ? 5 : 8),
              row.outcome)
        << (row.faults.empty() ? "no fault" : row.faults[0]);
  }
}

TEST_F(ClientTable, AChangedSourceIsRefusedWithTheSidecarsError) {
  set_faults({});
  auto c = client();
  auto r = request("changed", {Cap::BpmDetect});
  r.input.source_sha256 = std::string(64, '0');
  auto started = block_on(*rt_, c.start(r));
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(describe_error(started->error()),
            "coded source_changed/audio does not match sourceSha256/false");
}

TEST_F(ClientTable, AMissingCapabilityIsCaughtWhenResultsAreCollected) {
  set_faults({"results-missing-capability"});
  std::vector<vp::ProcessorJobState> final_state;
  // The poll accepts a done state that holds only one of the two requested results. The gap is
  // found by collect_requested_results, which is given the list of requested capabilities.
  EXPECT_EQ(run("missing-cap", {Cap::BpmDetect, Cap::KeyDetect}, &final_state),
            "queued,running,running,done key-detect");
  ASSERT_EQ(final_state.size(), 1u);
  auto records = vp::collect_requested_results("track-1", {Cap::BpmDetect, Cap::KeyDetect},
                                               final_state[0].results, {});
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().coded.code, "incomplete_result");
}

TEST_F(ClientTable, CancelAnswers) {
  struct C {
    std::vector<std::string> faults;
    std::string outcome;
  };
  // Cancelling a job that has already ended or is unknown counts as success, so a caller need not
  // know the job's state first. An answer with another reason or another job id is an error. In
  // the row without faults the job was not polled before the cancel, and its progress is 0.
  std::vector<C> rows = {
      {{}, "ok,cancelled 0"},
      {{"cancel-already-terminal"}, "ok"},
      {{"cancel-unknown-job"}, "ok"},
      {{"cancel-other-reason"}, "processor returned an invalid cancellation response"},
      {{"cancel-other-jobid"}, "processor cancellation response did not match the job"},
      {{"cancel-204"}, "processor sidecar HTTP 204"},
      {{"cancel-hang"}, "The operation was aborted due to timeout"},
  };
  int n = 0;
  for (const C& row : rows) {
    set_faults(row.faults);
    auto c = client();
    const std::string id = "cancel-" + std::to_string(n++);
    ASSERT_TRUE(block_on(*rt_, c.start(request(id, {Cap::BpmDetect})))->has_value());
    auto cancelled = block_on(*rt_, c.cancel(id));
    std::string outcome = cancelled->has_value() ? "ok" : describe_error(cancelled->error());
    if (row.faults.empty()) {
      auto s = block_on(*rt_, c.poll(id));
      outcome += "," + (s->has_value() ? describe(**s) : describe_error(s->error()));
    }
    EXPECT_EQ(outcome, row.outcome) << (row.faults.empty() ? "no fault" : row.faults[0]);
  }
  // an id the sidecar never saw
  auto c = client();
  EXPECT_TRUE(block_on(*rt_, c.cancel("never-started"))->has_value());
}

TEST_F(ClientTable, WireFormOfRequests) {
  set_faults({});
  auto c = client();
  // The slash and the space must be escaped in a URL path but appear as they are in the JSON body.
  // The capabilities are given key first, and the body has to keep that order.
  auto r = request("a/b c", {Cap::KeyDetect, Cap::BpmDetect});
  ASSERT_TRUE(block_on(*rt_, c.start(r))->has_value());
  (void)block_on(*rt_, c.poll("a/b c"));
  (void)block_on(*rt_, c.cancel("a/b c"));
  auto with_config = request("cfg", {Cap::BpmDetect, Cap::KeyDetect});
  // The expected body below fixes order and number form: z stays before a, 3.0 goes out as 3, and
  // the entry for bpm comes first although it is added second.
  with_config.config[Cap::KeyDetect] =
      json::Value(json::Object{{"z", json::Value(1)}, {"a", json::Value(2.5)}});
  with_config.config[Cap::BpmDetect] = json::Value(3.0);
  ASSERT_TRUE(block_on(*rt_, c.start(with_config))->has_value());

  // The log also holds requests of earlier tests, so the loop picks out its own by job id. The
  // quotes are part of the search text, so only a whole id matches.
  auto requests = debug("GET", "/debug/requests").as_array();
  std::vector<std::string> paths;
  std::string plain_body, config_body;
  for (const auto& q : requests) {
    const std::string path = q.find("path")->as_string();
    if (path == "/v1/process" && q.find("body")->as_string().find("\"a/b c\"") != std::string::npos)
      plain_body = q.find("body")->as_string();
    if (path == "/v1/process" && q.find("body")->as_string().find("\"cfg\"") != std::string::npos)
      config_body = q.find("body")->as_string();
    if (path.find("/v1/jobs/a") == 0) paths.push_back(path);
  }
  const std::string encoded = node_encode("a/b c");
  ASSERT_EQ(encoded, "a%2Fb%20c");
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/v1/jobs/" + encoded, "/v1/jobs/" + encoded + "/cancel"}));
  // The whole body is compared, which fixes the field order and also shows that no config field is
  // sent when none was set.
  EXPECT_EQ(plain_body,
            R"({"protocolVersion":1,"jobId":"a/b c","input":{"trackId":"track-1","audioPath":)" +
                json::to_compact_string(json::Value(audio_)) + R"(,"sourceSha256":")" + sha_ +
                R"("},"capabilities":["key-detect","bpm-detect"]})");
  EXPECT_NE(
      config_body.find(
          R"("capabilities":["bpm-detect","key-detect"],"config":{"bpm-detect":3,"key-detect":{"z":1,"a":2.5}}})"),
      std::string::npos)
      << config_body;

  // the stand-in's counter file follows every request
  std::ifstream f(counts_);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto counts = json::parse(text);
  ASSERT_TRUE(counts.has_value()) << text;
  // The counter's key is the route with {id} in place of the job id, so cancels from other tests
  // are counted too. Hence at least 1, not exactly 1.
  EXPECT_GE(counts->find("POST /v1/jobs/{id}/cancel")->to_double(), 1.0);
}

// Last: the stand-in exits, so the supervisor relaunches it afterwards.
TEST_F(ClientTable, ZExitMidJobFailsThePoll) {
  set_faults({"exit-mid-job"});
  std::string outcome = run("exit", {Cap::BpmDetect});
  // The first poll still answers queued, and the exit shows at the second. The rest of the message
  // is left open; the next check only rules out the client's "processor returned" errors, so the
  // failure must not be reported as an invalid answer.
  EXPECT_EQ(outcome.rfind("queued,poll: ", 0), 0u) << outcome;
  EXPECT_EQ(outcome.find("processor returned"), std::string::npos) << outcome;
}

}  // namespace
