// The Core's upload pieces against the trainings-service stand-in on
// loopback, in-process: the published-file download against /raw, and one
// part sent to a slow reader, then to a reader that stops.

#include <gtest/gtest.h>

#include <fstream>

#include "peers.hpp"
#include "vorel/host/training_upload_host.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/training/trainings_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorel;
using storage::testpeers::ScratchDir;

// The stand-in with the given switches, its requests recorded.
struct Service {
  ScratchDir dir;
  int port = storage::testpeers::free_port();
  pid_t pid = -1;
  explicit Service(std::vector<std::string> switches) {
    std::vector<std::string> argv = {"/usr/bin/python3", VOREL_SOURCE_DIR "/testing/standins/trainings_service.py",
                                     "--port", std::to_string(port), "--record", (dir.path() / "requests.jsonl").string(),
                                     "--state-dir", (dir.path() / "state").string()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    pid = storage::testpeers::spawn(argv, dir.path() / "log");
    // Blocks until the port answers, for up to 30 s, so a test's first request cannot race the
    // start of Python. EXPECT is used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(storage::testpeers::wait_for_port(port, 30000));
  }
  ~Service() { storage::testpeers::stop(pid); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Counts one request per line of the record. If the record file cannot be opened, the loop reads
  // nothing and the count is 0.
  std::size_t requests() const {
    std::ifstream in(dir.path() / "requests.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

std::string raw_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

struct Peer : ::testing::Test {
  runtime::Runtime rt;
  // Built on the executor of rt, so rt has to stay declared first: members are destroyed in
  // reverse order, and the transport goes before its runtime.
  std::shared_ptr<storage::HttpTransport> transport = *storage::build_http_clients(rt.executor());
};

TEST_F(Peer, PublishedFileDownloadsByTable) {
  Service service({});
  ScratchDir out;
  struct Case {
    std::string query;          // size=N&declare=T
    std::uint64_t reviewed;     // bytes of the reviewed record
    std::size_t digest_of;      // the reviewed digest is of this many raw bytes
    std::string error;          // "" for success
  };
  const std::string mismatch = "adapter download does not match its reviewed hash";
  // The declared length is compared as a trimmed number, so "+10" and " 10 " both pass for 10. A
  // short body reports the hash error, not a size error. In the last row the digest fits the 10
  // bytes served, yet the download fails because the record says 1073741824; that size is itself
  // still accepted, being exactly 1 GiB.
  const Case cases[] = {
      {"size=10&declare=", 10, 10, ""},
      {"size=10&declare=%2B10", 10, 10, ""},
      {"size=10&declare=%2010%20", 10, 10, ""},
      {"size=10&declare=12", 10, 10, "adapter download size does not match its reviewed record"},
      {"size=10&declare=0", 10, 10, mismatch},
      {"size=11&declare=", 10, 10, "adapter download exceeds its reviewed size"},
      {"size=9&declare=", 10, 10, mismatch},
      {"size=10&declare=", 1073741824, 10, mismatch},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs a fresh name, since a destination that already exists fails the download.
    const fs::path dest = out.path() / ("f" + std::to_string(n++));
    adapters::ReviewedFile file{service.url("/raw?" + c.query), storage::sha256_hex(raw_bytes(c.digest_of)), c.reviewed};
    // The dereference unwraps only what block_on returns; r is still the download's own result,
    // holding either success or the error text.
    auto r = *runtime::block_on(rt, host::download_published_file(transport, file, dest));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.query << ": " << r.error();
      std::ifstream in(dest, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), raw_bytes(10));
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
    }
    if (c.query == "size=11&declare=") {
      // file_size throws when the file is missing, so this also requires that the partial file is
      // still there after the failure.
      EXPECT_LT(fs::file_size(dest), 11u);  // the last chunk is not written
    }
  }
  // A length that is not a number: curl refuses the answer itself (the
  // text check behind it is unit-tested with the adapters); nothing is
  // written.
  {
    adapters::ReviewedFile file{service.url("/raw?size=10&declare=abc"), storage::sha256_hex(raw_bytes(10)), 10};
    auto r = *runtime::block_on(rt, host::download_published_file(transport, file, out.path() / "abc"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(out.path() / "abc")) << r.error();
  }
  // Refused before any request: too large a record, no HTTP client.
  const std::size_t seen = service.requests();
  // One byte over the 1 GiB that the last table row was allowed.
  adapters::ReviewedFile huge{service.url("/raw?size=10"), storage::sha256_hex(raw_bytes(10)), 1073741825};
  auto r = *runtime::block_on(rt, host::download_published_file(transport, huge, out.path() / "huge"));
  EXPECT_EQ(r.error(), "adapter offer has an invalid or oversized file");
  // The record is still the oversized one, so this also fixes the order of the checks: the missing
  // client is reported before the size.
  r = *runtime::block_on(rt, host::download_published_file(nullptr, huge, out.path() / "none"));
  EXPECT_EQ(r.error(), "the HTTP client could not be initialised");
  EXPECT_EQ(service.requests(), seen);
  // An existing destination fails the download and is left as it was.
  std::ofstream(out.path() / "kept") << "mine";
  // A valid record, so the existing file is the only thing left that can fail this download.
  adapters::ReviewedFile ok{service.url("/raw?size=10"), storage::sha256_hex(raw_bytes(10)), 10};
  r = *runtime::block_on(rt, host::download_published_file(transport, ok, out.path() / "kept"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("exists"), std::string::npos) << r.error();
  std::ifstream kept(out.path() / "kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
}

// One job of one 8 MiB artifact, uploaded in-process to the stand-in.
struct PartUpload : Peer {
  ScratchDir work;
  std::expected<void, training::TrainingError> upload(const Service& service,
                                                      training::TrainingsClientSettings client) {
    // Answers the lookup from a captured copy of the address and reports every other name as
    // unset, so the real environment cannot redirect the upload.
    client.endpoints.env = [base = service.url("/v1/trainings")](std::string_view name) -> std::optional<std::string> {
      if (name == "VOREL_TRAININGS_BASE") return base;
      return std::nullopt;
    };
    client.endpoints.official = false;
    auto trainings = training::new_trainings_requester(transport, client);
    training::TrainingsCall reserve;
    reserve.method = "POST";
    reserve.path = "reserve.php";
    reserve.body = R"({"name":"slow","categories":[],"installId":"t","appVersion":"1","schemaVersion":1})";
    auto reserved = *runtime::block_on(rt, trainings(reserve));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(reserved && reserved->status == 200);
    training::TrainingJobRecord job;
    job.view.id = "tj-1";
    job.view.training_id = reserved->body.find("trainingId")->as_string();
    job.view.version = 1;
    job.claim_token = reserved->body.find("claimToken")->as_string();
    const contract::TrainingStageName names[] = {contract::TrainingStageName::Upload};
    job.view.stages = training::new_training_stage_list(names);
    job.scratch_dir = (work.path() / "scratch").string();
    const std::string bytes = raw_bytes(8'388'608);
    // The folders come first because ofstream does not create them. Both streams below are
    // temporaries, closed at the end of their statements, so the files are complete before the
    // upload reads them.
    fs::create_directories(work.path() / "scratch" / "output");
    std::ofstream(work.path() / "scratch" / "output" / "a.safetensors", std::ios::binary) << bytes;
    std::ofstream(work.path() / "scratch" / "output" / "metadata.json") << "{}";
    // Size and digest are taken from the same buffer that was written, so the record agrees with
    // the file.
    job.view.artifacts.push_back({contract::TrainingCategory::Texture, "a.safetensors", bytes.size(),
                                  storage::sha256_hex(bytes)});
    auto store = std::make_shared<training::TrainingStore>(
        std::make_shared<training::FileTrainingDocumentStore>(work.path() / "jobs.json"), [] { return 1; }, nullptr);
    EXPECT_TRUE(store->ensure_loaded());
    EXPECT_TRUE(store->add_job_and_save(job));
    auto ctx = host::new_host_upload_context(rt, store, trainings, transport, nullptr, work.path(), std::nullopt);
    return *runtime::block_on(rt, training::run_public_upload_poll(ctx, job, false));
  }
};

TEST_F(PartUpload, StalledPartFailsWithTheStallLimit) {
  Service service({"--stall-part", "a.safetensors:0"});
  training::TrainingsClientSettings client;
  // Short enough to keep the test quick; the reader stops for good, so the limit is certain to be
  // reached.
  client.part_options.stall = std::chrono::milliseconds(1500);
  auto r = upload(service, client);
  ASSERT_FALSE(r);
  EXPECT_EQ(training::fmt_training_error(r.error()), "the trainings service timed out");
}

TEST_F(PartUpload, SlowlyReadPartIsAcceptedUnderTheStallLimit) {
  // 400 KiB/s: the 8 MiB part takes about 21 s, beyond the old 15 s limit
  // for the whole request, and never stops moving.
  Service service({"--read-kbps", "400"});
  // Default settings on purpose: 8192 KiB at 400 KiB/s is about 20.5 s, and the stall limit under
  // test is the one the client ships with.
  auto r = upload(service, training::TrainingsClientSettings{});
  ASSERT_TRUE(r) << training::fmt_training_error(r.error());
}

}  // namespace
