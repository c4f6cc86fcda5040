// The analysis supervisor and job on real track folders with sox-made audio;
// slow, hanging and wrong workers come from fault switches on a worker that
// otherwise runs the real analysis.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <thread>

#include "library_support.hpp"
#include "vorel/json/json.hpp"
#include "vorel/library/analysis_file.hpp"
#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryTest;
using testing::make_wav;
using testing::read_file;
using testing::write_file;

// Wraps the real analysis and misbehaves only while a switch is on. The switches are atomics
// because a test flips them while an analysis may be running on another thread; released and
// stopped are plain fields, so they are read and written only with m held.
struct SwitchWorker final : AnalysisWorker {
  InProcessAnalysisWorker real;
  // Counted on entry, before any hang, so a test can tell that a computation has reached the
  // worker, or that a request was answered without it.
  std::atomic<int> calls{0};
  std::atomic<bool> hang{false};     // wait until released or stopped
  std::atomic<bool> invalid{false};  // answer an analysis that does not add up
  std::mutex m;
  std::condition_variable cv;
  // Stays set once release() was called, so later hangs in the same test go straight on to the
  // real analysis.
  bool released = false;
  int stopped = 0;  // hangs that ended through the stop flag

  // A hanging call ends in one of two ways: released, it goes on to the real analysis; stopped, it
  // answers analysis_stopped. The stopped path closes fd itself because it returns without handing
  // it to real.analyze.
  std::expected<media::AudioAnalysis, TrackAnalysisError> analyze(
      int fd, const std::atomic<bool>& stop) override {
    ++calls;
    if (hang) {
      // The wait wakes every 2 ms to look again, since neither release() nor whoever sets the stop
      // flag notifies cv. A plain wait could sleep through both.
      std::unique_lock lk(m);
      while (!released && !stop.load()) cv.wait_for(lk, std::chrono::milliseconds(2));
      // Being released wins over being stopped: if both happened, the call goes on and
      // real.analyze gets the same stop flag.
      if (!released) {
        ++stopped;
        // Wakes wait_stopped(); the count was raised under the same lock, so the waiter cannot
        // miss it.
        cv.notify_all();
        ::close(fd);
        return std::unexpected(track_analysis_error("analysis_stopped", {}));
      }
    }
    auto a = real.analyze(fd, stop);
    // Only a successful result is altered; an error from the real analysis passes through as it
    // is. The one changed field makes an otherwise correct analysis contradict itself.
    if (a && invalid) a->clipped_samples = 7;  // no clipping below full scale
    return a;
  }
  void release() {
    std::lock_guard lk(m);
    released = true;
  }
  // Whether n hangs ended through the stop flag within a minute.
  bool wait_stopped(int n) {
    // A hang that ended before this call counts too, because the condition is checked before the
    // first sleep. False means the minute ran out.
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return stopped >= n; });
  }
};

// Each test gets its own fixture, so the call count starts at zero and no switch, job or suspended
// track carries over. The tests drive the supervisor through request_track_analysis and steer it
// through the worker's switches.
class SupervisorTest : public LibraryTest {
 protected:
  // Shared with the supervisor, so that a test can still flip switches and read counts after
  // handing the worker over.
  std::shared_ptr<SwitchWorker> worker = std::make_shared<SwitchWorker>();
  std::shared_ptr<AnalysisSupervisor> sup;

  void SetUp() override {
    fs::create_directories(root);
    sup = std::make_shared<AnalysisSupervisor>(rt, root, worker);
  }
  // Makes a record and its folder under root. The id is 25 zeros and the given character, 26 in
  // all, so the same character names the same track again. The audio is a WAV whatever format
  // says, which lets a test vary the format field alone.
  TrackRecord track(char last, std::string format = "wav") {
    TrackRecord r;
    r.id = std::string(25, '0') + last;
    fs::create_directories(root / r.id);
    r.file_path = (root / r.id / "audio.wav").string();
    r.format = std::move(format);
    // Existing audio is kept, so a second call for a track does not undo what the test did to its
    // file.
    if (!fs::exists(r.file_path)) make_wav(r.file_path);
    return r;
  }
  // Blocks until the outcome is there; tests that must act while a job is running call
  // request_track_analysis themselves and run the result later.
  AnalysisOutcome request(const TrackRecord& r) { return run(request_track_analysis(sup, r)); }
  // Empty for a successful analysis, so comparing it with an expected code fails instead of
  // throwing.
  static std::string code(const AnalysisOutcome& o) {
    auto* e = std::get_if<TrackAnalysisError>(&o);
    return e ? e->code : "";
  }
};

// Follows one track through a first analysis, an answer from the stored file, and a second
// analysis once the audio's time has changed.
TEST_F(SupervisorTest, AnalysesStoresAndReuses) {
  TrackRecord r = track('1');
  AnalysisOutcome o = request(r);
  ASSERT_TRUE(std::holds_alternative<media::AudioAnalysis>(o)) << code(o);
  const std::string audio = read_file(r.file_path);
  // The expected analysis is computed from the bytes in memory, without supervisor or worker. The
  // two can be equal only if the worker also uses 4096 buckets.
  auto whole = media::waveform_buckets(
      std::span(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()), 4096);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<media::AudioAnalysis>(o), *whole);
  const fs::path file = analysis_json_path(r);
  const std::string text = read_file(file);
  // The stored hash covers the whole audio file, container header included, not just the samples.
  EXPECT_NE(text.find("\"sha256\":\"" + storage::sha256_hex(audio) + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // The next request answers from the file.
  EXPECT_EQ(std::get<media::AudioAnalysis>(request(r)), *whole);
  EXPECT_EQ(worker->calls.load(), 1);
  EXPECT_EQ(read_file(file), text);
  // A new modification time makes it analyse again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 500000}};
  // UTIME_OMIT leaves the access time alone. The new modification time is 1234567890 s and 500000
  // ns; 500000 ns is 0.5 ms, hence 1234567890000.5 in the stored file. The bytes stay the same, so
  // the time alone causes the new analysis.
  ASSERT_EQ(::utimensat(AT_FDCWD, r.file_path.c_str(), times, 0), 0);
  EXPECT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(r)));
  EXPECT_EQ(worker->calls.load(), 2);
  EXPECT_NE(read_file(file).find("\"mtimeMs\":1234567890000.5"), std::string::npos);
}

// Walks through requests that must fail and checks the code together with its message.
TEST_F(SupervisorTest, ErrorsCarryTheTableMessages) {
  // The file itself is a readable WAV, so this refusal comes from the record's format field. The
  // upper-case "WAV" below shows that the field's case does not matter.
  TrackRecord mp3 = track('2', "mp3");
  AnalysisOutcome o = request(mp3);
  EXPECT_EQ(std::get<TrackAnalysisError>(o),
            (TrackAnalysisError{"unsupported_format",
                                "track format does not support waveform analysis"}));
  EXPECT_FALSE(fs::exists(analysis_json_path(mp3)));
  EXPECT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(track('3', "WAV"))));

  TrackRecord big = track('4');
  // One byte more than 512 MiB (536870912). The file still begins with a good WAV header, so it is
  // the size that decides the answer.
  fs::resize_file(big.file_path, 536870913);  // sparse
  EXPECT_EQ(std::get<TrackAnalysisError>(request(big)),
            (TrackAnalysisError{"analysis_too_large", "track is too large for waveform analysis"}));

  TrackRecord gone = track('5');
  fs::remove(gone.file_path);
  EXPECT_EQ(std::get<TrackAnalysisError>(request(gone)),
            (TrackAnalysisError{"analysis_failed", "track analysis unavailable"}));

  worker->invalid = true;
  EXPECT_EQ(code(request(track('6'))), "invalid_worker_result");
  // track('6') is called again only to name the same path. A result that fails the check must not
  // be stored, or later requests would be answered from it.
  EXPECT_FALSE(fs::exists(analysis_json_path(track('6'))));
}

// For audio that the WAV reader refuses, the reader's own code and message reach the caller in
// place of the general "track analysis unavailable".
TEST_F(SupervisorTest, RefusedAudioCarriesTheReadersReason) {
  TrackRecord many = track('1');
  // Replaces the standard audio with a file of 33 channels, one above the maximum of 32.
  fs::remove(many.file_path);
  const std::string cmd = "sox -q -n -r 8000 -c 33 -b 16 '" + many.file_path + "' synth 0.01 sine 440";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(std::get<TrackAnalysisError>(request(many)),
            (TrackAnalysisError{"too_many_channels", "WAV has 33 channels; maximum is 32"}));

  TrackRecord cut = track('2');
  const std::string whole = read_file(cut.file_path);
  // Cutting 10 bytes off the end leaves the RIFF header as it was, so it still declares the full
  // length while the file is 10 bytes shorter.
  write_file(cut.file_path, whole.substr(0, whole.size() - 10));
  EXPECT_EQ(std::get<TrackAnalysisError>(request(cut)),
            (TrackAnalysisError{"truncated_container",
                                "RIFF declares " + std::to_string(whole.size()) + " bytes; received " +
                                    std::to_string(whole.size() - 10)}));

  TrackRecord noise = track('3');
  // The explicit length keeps the zero byte in third place, where a plain C string would end. The
  // 32 bytes are the 31 written ones and the literal's closing zero.
  write_file(noise.file_path, std::string("\x13\x9a\x00\xfe random bytes, no container", 32));
  EXPECT_EQ(std::get<TrackAnalysisError>(request(noise)),
            (TrackAnalysisError{"not_riff", "WAV container does not start with RIFF"}));
  EXPECT_FALSE(fs::exists(analysis_json_path(noise)));

  // A worker that stops keeps no cause of its own.
  EXPECT_FALSE(track_analysis_keeps_reason("analysis_stopped"));
  EXPECT_FALSE(track_analysis_keeps_reason("read_failed"));
}

// A stored file that can be read but makes no sense is analysed anew and replaced; one that cannot
// be read at all fails the request.
TEST_F(SupervisorTest, DamagedFilesAreReplacedAndReadErrorsFail) {
  TrackRecord r = track('1');
  const fs::path file = analysis_json_path(r);
  // Three kinds of damage: JSON that breaks off, bytes that are not UTF-8, and valid JSON with the
  // right schema and analyzer but nothing else.
  for (std::string damaged : {std::string("{\"schema\":1"), std::string("\xff\xfe{}"),
                              std::string("{\"schema\":1,\"analyzer\":\"vorel-waveform-v1\"}")}) {
    write_file(file, damaged);
    EXPECT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(r)));
    EXPECT_TRUE(read_file(file).starts_with("{\"schema\":1,\"analyzer\""));
  }
  const int calls = worker->calls.load();
  fs::remove(file);
  // A folder in the file's place exists but cannot be read as a file, which is neither a missing
  // file nor a damaged one. The request must fail without calling the worker and leave the folder
  // there.
  fs::create_directory(file);
  EXPECT_EQ(code(request(r)), "analysis_failed");
  EXPECT_EQ(worker->calls.load(), calls);  // the audio is not analysed
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SupervisorTest, ConcurrentRequestsShareOneJob) {
  TrackRecord r = track('1');
  // Holds the first job in progress, so that the second request finds it unfinished instead of a
  // stored file.
  worker->hang = true;
  // The call already starts the job and what it returns only waits for the outcome; the shutdown
  // test relies on this when it waits for the worker before running the result.
  auto a = request_track_analysis(sup, r);
  auto b = request_track_analysis(sup, r);
  worker->release();
  AnalysisOutcome oa = run(std::move(a));
  AnalysisOutcome ob = run(std::move(b));
  ASSERT_TRUE(std::holds_alternative<media::AudioAnalysis>(oa));
  EXPECT_EQ(std::get<media::AudioAnalysis>(oa), std::get<media::AudioAnalysis>(ob));
  EXPECT_EQ(worker->calls.load(), 1);
  // The job table is shared with the runtime's threads, so it is read under the supervisor's
  // mutex. A finished job must have left the table, or a later request could join it.
  std::lock_guard lk(sup->mutex);
  EXPECT_TRUE(sup->jobs.empty());
}

TEST_F(SupervisorTest, TimeoutStopsTheComputationAndFreesTheRunLock) {
  // Long enough for the computation to reach the worker on a loaded
  // machine: a stop seen while the file is still being hashed never gets
  // there, and the worker could not tell.
  sup->timeout = std::chrono::milliseconds(1500);
  worker->hang = true;
  EXPECT_EQ(std::get<TrackAnalysisError>(request(track('1'))),
            (TrackAnalysisError{"analysis_timeout", "track analysis unavailable"}));
  EXPECT_TRUE(worker->wait_stopped(1));  // the abandoned computation saw the stop flag
  worker->hang = false;
  sup->timeout = std::chrono::milliseconds(120000);
  // A run lock still held by the timed-out job would keep this other track from ever finishing.
  // The hang is off and the timeout is long again, so that a slow machine does not fail it.
  EXPECT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(track('2'))));
}

// Suspending a track ends its running job, refuses new requests and leaves no stored file;
// resuming lets the same track be analysed.
TEST_F(SupervisorTest, SuspendCancelsAndBlocksUntilResume) {
  TrackRecord r = track('1');
  worker->hang = true;
  auto pending = request_track_analysis(sup, r);
  run(suspend_track_analysis(sup, r.id));
  EXPECT_EQ(std::get<TrackAnalysisError>(run(std::move(pending))),
            (TrackAnalysisError{"analysis_cancelled", "track analysis cancelled"}));
  // The hang is still on, so this request can come back with a cancellation only if it is refused
  // without waiting for the worker.
  EXPECT_EQ(code(request(r)), "analysis_cancelled");
  EXPECT_FALSE(fs::exists(analysis_json_path(r)));
  resume_track_analysis(*sup, r.id);
  worker->hang = false;
  EXPECT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(r)));
}

// After shutdown a running job ends with an error and a track without a stored file is refused,
// but a stored analysis is still given out.
TEST_F(SupervisorTest, ShutdownEndsJobsButValidFilesStillAnswer) {
  TrackRecord done = track('1');
  ASSERT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(done)));
  TrackRecord busy = track('2');
  worker->hang = true;
  // The first track accounts for one call, so the count of 2 awaited below can only come from this
  // job.
  auto pending = request_track_analysis(sup, busy);
  // The job holds the run lock once the worker was called.
  while (worker->calls.load() < 2) std::this_thread::yield();
  run(shutdown_analysis_supervisor(sup));
  EXPECT_EQ(code(run(std::move(pending))), "analysis_shutdown");
  // The worker would still hang, so this answer has to come from the stored file.
  EXPECT_TRUE(std::holds_alternative<media::AudioAnalysis>(request(done)));
  EXPECT_EQ(std::get<TrackAnalysisError>(request(track('3'))),
            (TrackAnalysisError{"analysis_shutdown", "track analysis is shutting down"}));
}

TEST(TrackLock, OneLockPerKeyWhileReferenced) {
  auto a = track_lock_for("t1");
  auto b = track_lock_for("t1");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, track_lock_for("t2"));
  // A weak pointer does not keep the lock alive, so once a and b are reset only the lock table
  // itself could still hold it.
  std::weak_ptr<runtime::AsyncMutex> old = a;
  a.reset();
  b.reset();
  track_lock_for("other");  // sweeps entries nobody holds
  EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace vorel::library

namespace vorel::library {
namespace {

// The command's standard output.
std::string output_of(const std::string& cmd) {
  // If the command cannot be started the result is an empty string, which the JSON parse in the
  // test below then rejects.
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  if (f != nullptr) ::pclose(f);
  return out;
}

// The "Overall" figure of one row of `sox FILE -n stats`.
double sox_stat(const std::string& stats, std::string_view row) {
  auto at = stats.find(row);
  EXPECT_NE(at, std::string::npos) << row;
  // stod skips the blanks after the row's name and stops after the first number, which is the
  // overall column; the figures for each channel follow it.
  return std::stod(stats.substr(at + row.size()));
}

// Checks the stored file against two programs that share no code with the analysis: Python for
// envelope, hash, size and time, sox for peak and RMS level.
TEST_F(SupervisorTest, FileAgreesWithPythonAndSox) {
  for (std::string format : {"-b 16", "-b 24", "-e floating-point -b 32"}) {
    TrackRecord r = track('7');
    fs::remove(r.file_path);
    // Every round uses the same track, so the last round's audio and its stored analysis go first.
    fs::remove(analysis_json_path(r));
    std::system(("sox -q -n -r 48000 -c 2 " + format + " '" + r.file_path +
                 "' synth 1.5 sine 440 sine 660 gain -4")
                    .c_str());
    AnalysisOutcome o = request(r);
    ASSERT_TRUE(std::holds_alternative<media::AudioAnalysis>(o)) << code(o);
    const auto& a = std::get<media::AudioAnalysis>(o);
    // Python decodes the envelope, hashes the audio and reads its time.
    const std::string script =
        "import base64,hashlib,json,os,struct,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "b=d['envelope']['buckets']\n"
        "v=struct.unpack('<%df'%(2*b),base64.b64decode(d['envelope']['data']))\n"
        "st=os.stat(sys.argv[2])\n"
        "ms=st.st_mtime_ns//10**9*1000+(st.st_mtime_ns%10**9)/1e6\n"
        "ok=d['identity']['sha256']==hashlib.sha256(open(sys.argv[2],'rb').read()).hexdigest()"
        " and d['identity']['mtimeMs']==ms and d['identity']['size']==st.st_size\n"
        "print(json.dumps({'ok':ok,'v':list(v)}))\n";
    // The envelope holds little-endian 32-bit floats, two for each bucket. The script takes whole
    // seconds apart from the nanoseconds before dividing, so that the time in milliseconds can be
    // compared exactly.
    testing::write_file(tmp / "check.py", script);
    auto py = json::parse(output_of("python3 '" + (tmp / "check.py").string() + "' '" +
                                    analysis_json_path(r).string() + "' '" + r.file_path + "'"));
    ASSERT_TRUE(py) << format;
    EXPECT_TRUE(py->find("ok")->as_bool()) << format;
    const auto& v = py->find("v")->as_array();
    ASSERT_EQ(v.size(), 2 * a.peaks.min.size());
    for (std::size_t i = 0; i < a.peaks.min.size(); ++i) {
      // Exact comparison works because a 32-bit float fits a double without loss and Python prints
      // a double so that it reads back the same. Minimum and maximum alternate in the envelope.
      EXPECT_EQ(v[2 * i].to_double(), a.peaks.min[i]);
      EXPECT_EQ(v[2 * i + 1].to_double(), a.peaks.max[i]);
    }
    // sox writes its statistics to standard error, hence the redirection.
    const std::string stats = output_of("sox '" + r.file_path + "' -n stats 2>&1");
    // 20 * log10 turns an amplitude into decibels below full scale: 1.0 gives 0 and 0.5 about
    // -6.02. sox prints two decimals, so the tolerance is one unit of the last.
    EXPECT_NEAR(20 * std::log10(a.peak_amplitude), sox_stat(stats, "Pk lev dB"), 0.01) << format;
    EXPECT_NEAR(20 * std::log10(a.rms_amplitude), sox_stat(stats, "RMS lev dB"), 0.01) << format;
  }
}

}  // namespace
}  // namespace vorel::library
