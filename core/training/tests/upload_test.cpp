/*
 * Exercises the public upload flow of a training job: the part arithmetic on its own first, then
 * whole runs against scripted fakes. The Upload fixture wires a real TrainingStore in a temporary
 * folder to a FakeService that answers the HTTP calls and a FakeEnvironment that reads files,
 * serves downloads and logs imports. A test adds a job with add_job, scripts the answers, runs
 * upload() for the sending step or drive() for the whole flow, then reads job() and the fakes'
 * logs. Both fakes belong to the fixture, so a test that runs the flow twice clears the logs it
 * wants to count afresh.
 */
#include "vorel/training/upload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::training {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;

// The expected sizes in the tests assume 8,388,608 here: 20,000,000 bytes then split into two full
// parts and a last one of 3,222,784.
constexpr std::uint64_t MiB8 = kUploadPartBytes;

// Runs the real encodeURIComponent to get a reference value. The text travels in an environment
// variable, so the shell never parses its spaces, ampersands or quotes. It needs node on the PATH;
// without it the result is empty and the comparison that uses it fails.
std::string node_encode(const std::string& text) {
  ::setenv("VOREL_ENC", text.c_str(), 1);
  FILE* p = ::popen("node -e \"process.stdout.write(encodeURIComponent(process.env.VOREL_ENC))\"", "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// Deterministic file content: byte i is a function of i.
std::string pattern_bytes(std::uint64_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  // The i * 131 term repeats every 256 bytes, so without i / 4099 all full parts would be
  // identical and a swapped offset would go unnoticed. With seed 1, part 0 starts with byte 1,
  // while part 1 starts at i = 8,388,608, where i / 4099 is 2046, and so with byte 255.
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4099) & 0xff);
  return s;
}

void write_upload_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be read or hashed right after.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the raw value, still percent-encoded, or an empty string when the key is absent.
// Including the equals sign in the search keeps "part" from matching "parts": in "part=2&parts=3"
// the key "part" gives 2.
std::string query_value(const std::string& path, const std::string& key) {
  auto at = path.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = path.find('&', at);
  return path.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// An in-process trainings service: answers parts, the commit and the status
// calls from scripts; every call is logged.
struct FakeService {
  struct Call {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Call> calls;
  // A part answer by index of part calls (default: ok true).
  std::map<std::size_t, std::expected<TrainingsAnswer, std::string>> part_answers;
  // Left empty, the commit is accepted with ok true.
  std::optional<std::expected<TrainingsAnswer, std::string>> commit_answer;
  std::vector<std::expected<TrainingsAnswer, std::string>> status_answers;  // the last one repeats
  // Positions in the two scripts. They run on across uploads within one test, so a test that
  // scripts part 0 again has to reset parts_seen.
  std::size_t parts_seen = 0, status_seen = 0;

  // A body that is not a JSON object becomes an empty object, so an HTML error page reaches the
  // uploader as a bare status code with no error text.
  static TrainingsAnswer answer(std::uint16_t status, std::string_view body) {
    auto v = json::parse(body);
    return TrainingsAnswer{status, v && v->is_object() ? v->as_object() : json::Object{}};
  }
  // Returns copies, so the result stays valid when calls is cleared or grows afterwards.
  std::vector<Call> of(std::string_view prefix) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.path.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // The returned callable keeps a pointer to this object, which therefore has to outlive the
  // upload context holding it. The fixture declares service before ctx, and members are destroyed
  // in reverse order.
  TrainingsRequester requester() {
    return [this](TrainingsCall c) -> asio::awaitable<std::expected<TrainingsAnswer, std::string>> {
      // Logged before any answer is chosen, so calls that end in a scripted failure are counted
      // too.
      calls.push_back(Call{c.method, c.path, c.body.value_or(""), c.headers});
      if (c.path.starts_with("upload.php")) {
        EXPECT_TRUE(c.part);
        // The counter moves on for unscripted parts as well, which makes the map key the overall
        // index of the part call and not of the scripted answers.
        auto it = part_answers.find(parts_seen++);
        if (it != part_answers.end()) co_return it->second;
        co_return answer(200, R"({"ok":true})");
      }
      if (c.path == "commit.php") co_return commit_answer.value_or(answer(200, R"({"ok":true})"));
      if (c.path.starts_with("status.php")) {
        if (status_answers.empty()) co_return answer(200, R"({"ok":true,"status":"live"})");
        // The index is clamped to the last entry: with four answers, the fifth and later calls get
        // the fourth again. A script that ends in "pending" would therefore keep a polling run
        // going without end.
        auto a = status_answers[std::min(status_seen++, status_answers.size() - 1)];
        co_return a;
      }
      co_return answer(404, "{}");
    };
  }
};

// Stands in for the file system, the download host and the adapter library. File work really
// happens under root, while imports, downloads, removals and progress are kept as logs for the
// tests to compare.
struct FakeEnvironment : TrainingEnvironment {
  fs::path root;
  std::map<std::string, std::string> published;  // url -> bytes
  std::vector<std::pair<fs::path, contract::AdapterImportDetails>> imports;
  std::vector<std::string> downloads, removed;
  std::vector<TrainingProgressEvent> progress;
  // Numbers the pulldown folders, so the first run of a test uses "pulldown-1".
  int folders = 0;

  asio::awaitable<std::expected<std::string, TrainingError>> read_file_part(fs::path path, std::uint64_t offset,
                                                                         std::uint64_t length) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) co_return std::unexpected(TrainingError::io("No such file or directory (os error 2)"));
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    // Shrinks the buffer to what was really read. Asking for 100 bytes of a 50-byte file returns
    // 50 bytes and no error, leaving it to the caller to notice the short read.
    out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    co_return out;
  }
  asio::awaitable<std::expected<void, TrainingError>> download_training_adapter(std::string url, std::string sha256,
                                                                               std::uint64_t bytes,
                                                                               fs::path destination) override {
    downloads.push_back(url);
    auto it = published.find(url);
    if (it == published.end()) co_return std::unexpected(TrainingError::message("adapter download failed (HTTP 404)"));
    // Size and hash are both checked before anything is written, so a mismatch leaves no file at
    // the destination.
    if (it->second.size() != bytes || storage::sha256_hex(it->second) != sha256)
      co_return std::unexpected(TrainingError::message("adapter download does not match its reviewed hash"));
    write_upload_file(destination, it->second);
    co_return std::expected<void, TrainingError>();
  }
  asio::awaitable<std::expected<void, TrainingError>> import_training_adapter(
      fs::path file, contract::AdapterImportDetails details, std::int64_t) override {
    // The import must happen while the pulldown folder still exists; removing the folder first
    // would fail here.
    EXPECT_TRUE(fs::exists(file));
    imports.emplace_back(file, std::move(details));
    co_return std::expected<void, TrainingError>();
  }
  asio::awaitable<std::expected<fs::path, TrainingError>> create_pulldown_folder() override {
    fs::path p = root / ("pulldown-" + std::to_string(++folders));
    fs::create_directories(p);
    co_return p;
  }
  asio::awaitable<std::expected<void, TrainingError>> remove_folder(fs::path folder) override {
    // Only the last path component is logged, which keeps the expected value independent of the
    // temporary directory.
    removed.push_back(folder.filename().string());
    fs::remove_all(folder);
    co_return std::expected<void, TrainingError>();
  }
  void publish_training_progress(const TrainingProgressEvent& e) override { progress.push_back(e); }
};

struct Upload : ::testing::Test {
  runtime::Runtime rt;
  test_support::TempDir tmp{"vorel-upload"};
  FakeService service;
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<TrainingStore> store;
  std::shared_ptr<UploadContext> ctx;
  // Requested waits in milliseconds, recorded in place of real sleeping.
  std::vector<std::uint64_t> sleeps;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<std::string> artifact_bytes;
  std::int64_t now = 1'700'000'000'000;

  void SetUp() override {
    env->root = tmp.path() / "training";
    // The store reads the time without advancing it, while the context's clock below steps it
    // forward on each call.
    store = std::make_shared<TrainingStore>(
        std::make_shared<FileTrainingDocumentStore>(tmp.path() / "training" / "jobs.json"), [this] { return now; },
        nullptr);
    ASSERT_TRUE(store->ensure_loaded());
    UploadContextSettings s;
    s.store = store;
    s.trainings = service.requester();
    s.environment = env;
    // Adapts the storage error type to the plain string that the context expects.
    s.sha256_file = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
      auto d = storage::sha256_file(p);
      if (!d) return std::unexpected(d.error().text());
      return *d;
    };
    s.published_base = "http://dist.test/trainings";
    // Each reading is one millisecond later than the last, so successive timestamps differ and
    // results do not depend on real time.
    s.clock = [this] { return ++now; };
    // Completes at once, so a flow that asks for three one-minute waits finishes immediately and
    // the waits can still be checked.
    s.sleeper = [this](std::uint64_t ms) -> asio::awaitable<void> {
      sleeps.push_back(ms);
      co_return;
    };
    s.log_warning = [this](std::string_view label, std::string_view text) {
      warnings.emplace_back(std::string(label), std::string(text));
    };
    ctx = new_upload_context(std::move(s));
  }

  // A community job awaiting upload with artifacts of the given sizes (and
  // their files, plus metadata.json, on disk).
  TrainingJobRecord add_job(std::vector<std::uint64_t> sizes, std::string metadata = "{\"m\":1}") {
    TrainingJobRecord r;
    r.view.id = "tj-1";
    r.view.name = "my style";
    r.view.training_id = "tr-0123456789abcdef";
    r.view.version = 2;
    r.view.visibility = contract::AdapterVisibility::Community;
    // Both consent times are set, so the flow may run; the test for missing consent resets this
    // one.
    r.view.consent.public_upload_acknowledged_at = 5;
    r.view.consent.rights_attested_at = 5;
    const TrainingStageName names[] = {TrainingStageName::Export, TrainingStageName::Upload,
                                       TrainingStageName::Pulldown};
    r.view.stages = new_training_stage_list(names);
    // Export counts as finished, leaving Upload as the next stage and Pulldown after it.
    r.view.stages[0].status = TrainingStageStatus::Done;
    r.view.status = TrainingJobStatus::AwaitingUpload;
    r.claim_token = std::string(48, 'c');
    r.scratch_dir = (tmp.path() / "training" / r.view.training_id).string();
    const contract::TrainingCategory cats[] = {contract::TrainingCategory::Texture, contract::TrainingCategory::Groove};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      contract::TrainingArtifact a;
      a.category = cats[i % 2];
      // The first name holds a space and an ampersand, so it must be encoded in the query yet stay
      // as it is in the manifest and in the record. Only two distinct names exist, so a third size
      // would overwrite the second file.
      a.file_name = i == 0 ? "adapter texture&1.safetensors" : "adapter_groove.safetensors";
      // The seed differs per artifact, so equal sizes still give different bytes and hashes.
      std::string bytes = pattern_bytes(sizes[i], static_cast<unsigned>(i + 1));
      a.bytes = sizes[i];
      a.sha256 = storage::sha256_hex(bytes);
      write_upload_file(stage_output_path(r, a.file_name), bytes);
      // The same bytes are published under the address the pulldown will ask for. A test makes a
      // download fail by erasing this entry.
      env->published[published_file_url("http://dist.test/trainings", r, a.file_name)] = bytes;
      artifact_bytes.push_back(std::move(bytes));
      r.view.artifacts.push_back(a);
      r.view.categories.push_back(a.category);
    }
    write_upload_file(stage_output_path(r, "metadata.json"), metadata);
    EXPECT_TRUE(store->add_job_and_save(r));
    return r;
  }
  // Returns a snapshot taken now; after another run or store update it has to be fetched again.
  // The job must exist.
  TrainingJobRecord job() { return *store->find("tj-1"); }
  // The reference points into j. Passing a temporary such as job() works only while the result is
  // used within the same full expression.
  const contract::TrainingStageRecord& stage(const TrainingJobRecord& j, TrainingStageName n) {
    for (const auto& s : j.view.stages)
      if (s.name == n) return s;
    throw std::runtime_error("no stage");
  }
  // Runs just the sending step and hands it a fresh snapshot, so records set through set_record
  // are seen. The inner result is returned; done tells the step that the upload stage was already
  // completed.
  std::expected<void, TrainingError> upload(bool done = false) {
    return *runtime::block_on(rt, run_public_upload_poll(ctx, job(), done));
  }
  // Runs the complete flow: upload, commit, status polling and pulldown.
  std::expected<void, TrainingError> drive() { return *runtime::block_on(rt, upload_flow_driver_poll(ctx, "tj-1")); }
  // Replaces the whole record of sent parts, so files not named in the text count as unsent. The
  // text must be a JSON object.
  void set_record(std::string_view json_text) {
    auto v = json::parse(json_text);
    ASSERT_TRUE(store->update("tj-1", [&](TrainingJobRecord& r) { r.uploaded_parts = v->as_object(); }));
  }
};

TEST(UploadMath, PartCountsRangesAndPercent) {
  struct Case {
    std::uint64_t bytes, parts, last_length;
  };
  // An empty file still has one part, of length zero. One byte past a boundary opens a new part:
  // 16,777,216 bytes make two full parts, 16,777,217 make three with a last length of 1.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{MiB8, 1, MiB8}, Case{MiB8 + 1, 2, 1},
                        Case{20'000'000, 3, 3'222'784}, Case{16'777'216, 2, MiB8}, Case{16'777'217, 3, 1}}) {
    EXPECT_EQ(upload_part_count(c.bytes), c.parts) << c.bytes;
    auto [offset, length] = upload_part_range(c.bytes, c.parts - 1);
    EXPECT_EQ(offset, (c.parts - 1) * MiB8);
    EXPECT_EQ(length, c.last_length) << c.bytes;
  }
  // A zero total must not divide by zero. The other results round down: 1 of 3 is 33, and 999 of
  // 1000 is 99.
  EXPECT_EQ(upload_percent(0, 0), 0);
  EXPECT_EQ(upload_percent(1, 3), 33);
  EXPECT_EQ(upload_percent(999, 1000), 99);
  EXPECT_EQ(upload_percent(1000, 1000), 99);  // 100 only after the commit
}

TEST(UploadMath, PartPathEncodesLikeTheBrowser) {
  // Holds characters that would otherwise split or end the query (ampersand, question mark, hash)
  // together with a slash, spaces and a non-ASCII letter.
  const std::string name = "my style & more \u00e9/?#.safetensors";
  const std::string path = upload_part_path("tr-0123456789abcdef", name, 2, 3, "ab");
  EXPECT_EQ(path, "upload.php?id=tr-0123456789abcdef&file=" + node_encode(name) + "&part=2&parts=3&sha256=ab");
  EXPECT_NE(path.find("my%20style%20%26%20more"), std::string::npos);
}

TEST(UploadMath, RecordedPartsCountOnlyNonNegativeIntegers) {
  auto rec = [](std::string_view t) { return std::optional<json::Object>(json::parse(t)->as_object()); };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(recorded_parts(rec(R"({"a":[0,2]})"), "a"), (V{0, 2}));
  // Bad entries are skipped one by one without discarding the list. 3.0 counts as the integer 3,
  // and the stored order is kept, hence 3 before 2.
  EXPECT_EQ(recorded_parts(rec(R"({"a":[-1,1.5,"1",null,3.0,2]})"), "a"), (V{3, 2}));
  EXPECT_EQ(recorded_parts(rec(R"({"a":"1"})"), "a"), V{});
  EXPECT_EQ(recorded_parts(rec(R"({"b":[1]})"), "a"), V{});
  EXPECT_EQ(recorded_parts(std::nullopt, "a"), V{});
}

TEST(UploadMath, ResumableJobs) {
  auto view = [](const char* id, TrainingJobStatus s, std::optional<std::string> error) {
    contract::TrainingJobView v;
    v.id = id;
    v.status = s;
    v.error = std::move(error);
    return v;
  };
  // An Uploading job resumes even with an error set. An AwaitingUpload job resumes only when its
  // error is absent or empty, so "d", which already failed, is left for an explicit retry.
  std::vector<contract::TrainingJobView> views = {
      view("a", TrainingJobStatus::Uploading, "x"),     view("b", TrainingJobStatus::AwaitingUpload, std::nullopt),
      view("c", TrainingJobStatus::AwaitingUpload, ""), view("d", TrainingJobStatus::AwaitingUpload, "Upload failed: x"),
      view("e", TrainingJobStatus::Live, std::nullopt), view("f", TrainingJobStatus::Saved, std::nullopt)};
  EXPECT_EQ(resumable_upload_jobs(views), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Upload, SendsEveryPartRecordsItAndCommits) {
  // Three parts for the artifact plus one for the empty metadata file give the four calls expected
  // below: a zero-byte file is still sent and listed.
  add_job({20'000'000}, "");
  ASSERT_TRUE(upload());
  auto parts = service.of("upload.php");
  ASSERT_EQ(parts.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    // substr stops at the end of the string, so the same expression also yields the shorter last
    // part.
    const std::string want = artifact_bytes[0].substr(k * MiB8, MiB8);
    EXPECT_EQ(parts[k].body, want);
    EXPECT_EQ(query_value(parts[k].path, "sha256"), storage::sha256_hex(want));
    EXPECT_EQ(query_value(parts[k].path, "part"), std::to_string(k));
    EXPECT_EQ(query_value(parts[k].path, "parts"), "3");
    EXPECT_EQ(query_value(parts[k].path, "file"), "adapter%20texture%261.safetensors");
    EXPECT_EQ(parts[k].headers.at(1), (std::pair<std::string, std::string>{"X-Vorel-Claim", std::string(48, 'c')}));
  }
  EXPECT_EQ(parts[2].body.size(), 3'222'784u);
  EXPECT_EQ(query_value(parts[3].path, "file"), "metadata.json");
  EXPECT_EQ(query_value(parts[3].path, "parts"), "1");
  EXPECT_EQ(parts[3].body, "");
  auto commit = service.of("commit.php");
  ASSERT_EQ(commit.size(), 1u);
  // Compared as exact text, so key order matters too. The manifest carries the hash of each whole
  // file, unlike the per-part hashes in the query, and the file names are not encoded.
  EXPECT_EQ(commit[0].body,
            R"({"trainingId":"tr-0123456789abcdef","claimToken":")" + std::string(48, 'c') +
                R"(","manifest":{"files":[{"name":"adapter texture&1.safetensors","bytes":20000000,"sha256":")" +
                storage::sha256_hex(artifact_bytes[0]) + R"(","parts":3},{"name":"metadata.json","bytes":0,"sha256":")" +
                storage::sha256_hex("") + R"(","parts":1}]}})");
  const TrainingJobRecord j = job();
  EXPECT_EQ(json::to_compact_string(json::Value(*j.uploaded_parts)),
            R"({"adapter texture&1.safetensors":[0,1,2],"metadata.json":[0]})");
  EXPECT_EQ(stage(j, TrainingStageName::Upload).status, TrainingStageStatus::Done);
  EXPECT_EQ(stage(j, TrainingStageName::Upload).percent, 100);
  EXPECT_EQ(j.view.server_status, "pending");
  // A successful commit completes the stage but not the job, which stays Uploading until the
  // service reports it live.
  EXPECT_EQ(j.view.status, TrainingJobStatus::Uploading);
  // One report per part sent. None reaches 100, since that figure is kept for after the commit.
  ASSERT_EQ(env->progress.size(), 4u);
  for (const auto& e : env->progress) EXPECT_LT(e.percent, 100);
  EXPECT_EQ(env->progress[2].detail, "Uploading adapter texture&1.safetensors");
  // The saved document holds what the store holds.
  auto reloaded = FileTrainingDocumentStore(tmp.path() / "training" / "jobs.json").load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(json::to_compact_string(json::Value(*reloaded->document.jobs.at(0).uploaded_parts)),
            json::to_compact_string(json::Value(*j.uploaded_parts)));
}

TEST_F(Upload, RecordedPartsAreNotSentAgainAndOddRecordsAre) {
  struct Case {
    const char* record;
    std::vector<std::string> sent;  // "file:part"
  };
  // With [0,2] recorded, only part 1 and the metadata go out. Entries that are not valid part
  // numbers, or a record that is not an array, count as nothing sent, so the file goes out whole.
  const Case cases[] = {
      {R"({"adapter texture&1.safetensors":[0,2]})", {"adapter%20texture%261.safetensors:1", "metadata.json:0"}},
      {R"({"adapter texture&1.safetensors":[-1,1.5,"1"],"metadata.json":[0]})",
       {"adapter%20texture%261.safetensors:0", "adapter%20texture%261.safetensors:1",
        "adapter%20texture%261.safetensors:2"}},
      {R"({"adapter texture&1.safetensors":"1","metadata.json":{"0":true}})",
       {"adapter%20texture%261.safetensors:0", "adapter%20texture%261.safetensors:1",
        "adapter%20texture%261.safetensors:2", "metadata.json:0"}},
  };
  add_job({20'000'000});
  for (const Case& c : cases) {
    service.calls.clear();
    env->progress.clear();
    set_record(c.record);
    ASSERT_TRUE(upload()) << c.record;
    std::vector<std::string> sent;
    for (const auto& p : service.of("upload.php"))
      sent.push_back(query_value(p.path, "file") + ":" + query_value(p.path, "part"));
    EXPECT_EQ(sent, c.sent) << c.record;
  }
  // [0,2] recorded: the first report already counts two full parts.
  service.calls.clear();
  env->progress.clear();
  set_record(R"({"adapter texture&1.safetensors":[0,2]})");
  ASSERT_TRUE(upload());
  // The 7 is the length of the default metadata text. Three parts of 8,388,608 make 25,165,824,
  // more than the 20,000,007 total, so the expected value is the cap of 99.
  const double total = 20'000'000 + 7;
  EXPECT_EQ(env->progress.at(0).percent, std::min(99.0, std::floor((2 * MiB8 + MiB8) / total * 100)));
}

TEST_F(Upload, RefusalsAndFailuresByTable) {
  struct Case {
    std::optional<std::expected<TrainingsAnswer, std::string>> part;
    std::optional<std::expected<TrainingsAnswer, std::string>> commit;
    std::string error;
    bool record_cleared;
  };
  // Success needs the boolean true in "ok"; the string "true" is refused even with status 200. The
  // service's own error text wins, and the status code is reported when there is none. The two
  // "missing parts" rows differ only in status: 409 clears the record so that the next attempt
  // sends everything, while 400 keeps it.
  const Case cases[] = {
      {FakeService::answer(500, R"({"ok":false})"), std::nullopt, "upload failed (HTTP 500)", false},
      {FakeService::answer(200, R"({"ok":false,"error":"bad part"})"), std::nullopt, "bad part", false},
      {FakeService::answer(200, R"({"ok":"true"})"), std::nullopt, "upload failed (HTTP 200)", false},
      {FakeService::answer(502, "<html>bad gateway</html>"), std::nullopt, "upload failed (HTTP 502)", false},
      {std::unexpected(std::string("the trainings service timed out")), std::nullopt,
       "the trainings service timed out", false},
      {std::nullopt, FakeService::answer(409, R"({"ok":false,"error":"upload has missing parts: 2"})"),
       "upload has missing parts: 2", true},
      {std::nullopt, FakeService::answer(400, R"({"ok":false,"error":"upload has missing parts: 2"})"),
       "upload has missing parts: 2", false},
      {std::nullopt, FakeService::answer(500, R"({"ok":false})"), "commit failed (HTTP 500)", false},
      {std::nullopt, std::unexpected(std::string("connection refused")), "connection refused", false},
  };
  add_job({10});
  for (const Case& c : cases) {
    // "x" matches no file of the job, so the upload never adds it itself; whether it survives
    // shows if the record was cleared.
    set_record(R"({"x":[0]})");
    service.part_answers.clear();
    // Without this reset the scripted answer at key 0 would match in the first round only.
    service.parts_seen = 0;
    if (c.part) service.part_answers[0] = *c.part;
    service.commit_answer = c.commit;
    auto r = upload();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(fmt_training_error(r.error()), c.error);
    const TrainingJobRecord j = job();
    EXPECT_EQ(j.uploaded_parts->find("x") == nullptr, c.record_cleared) << c.error;
    EXPECT_NE(stage(j, TrainingStageName::Upload).status, TrainingStageStatus::Done);
    // The sending step leaves the job Uploading on failure; moving it back to AwaitingUpload is
    // the driver's part.
    EXPECT_EQ(j.view.status, TrainingJobStatus::Uploading);
  }
}

TEST_F(Upload, MissingMetadataAndShortFilesEndBeforeOrAtTheirPart) {
  auto j = add_job({100});
  fs::remove(stage_output_path(j, "metadata.json"));
  auto r = upload();
  ASSERT_FALSE(r);
  // All files are checked before the first part goes out, so a missing metadata file costs no
  // request.
  EXPECT_TRUE(service.calls.empty());
  write_upload_file(stage_output_path(j, "metadata.json"), "{}");
  // The record still says 100 bytes but the file now holds 50, so the read comes back short and
  // fails before its part is sent.
  fs::resize_file(stage_output_path(j, j.view.artifacts[0].file_name), 50);
  r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_training_error(r.error()), "short read uploading adapter texture&1.safetensors");
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(Upload, DriverPublishesWaitsAndPullsDown) {
  add_job({100, 200});
  // The first three answers each lead to another wait: "pending", a 503, and "LIVE", since the
  // status is compared with case. Only the fourth ends the polling, which gives three sleeps of
  // 60,000 ms.
  service.status_answers = {FakeService::answer(200, R"({"ok":true,"status":"pending"})"),
                            FakeService::answer(503, R"({"ok":false})"),
                            FakeService::answer(200, R"({"ok":true,"status":"LIVE"})"),
                            FakeService::answer(200, R"({"ok":true,"status":"live"})")};
  ASSERT_TRUE(drive());
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{60000, 60000, 60000}));
  EXPECT_EQ(service.of("status.php").at(0).path, "status.php?id=tr-0123456789abcdef");
  const TrainingJobRecord j = job();
  EXPECT_EQ(j.view.status, TrainingJobStatus::Live);
  EXPECT_EQ(j.view.server_status, "live");
  EXPECT_EQ(stage(j, TrainingStageName::Pulldown).status, TrainingStageStatus::Done);
  EXPECT_EQ(stage(j, TrainingStageName::Pulldown).percent, 100);
  ASSERT_EQ(env->imports.size(), 2u);
  const auto& d = env->imports[1].second;
  EXPECT_EQ(env->imports[0].second.display_name, "my style (texture)");
  EXPECT_EQ(d.display_name, "my style (groove)");
  EXPECT_EQ(d.source_url, "http://dist.test/trainings/tr-0123456789abcdef/v2/adapter_groove.safetensors");
  EXPECT_EQ(d.claimed_base_model, "ACE-Step 1.5");
  EXPECT_EQ(d.origin, contract::AdapterOrigin::Yours);
  EXPECT_EQ(d.visibility, contract::AdapterVisibility::Community);
  EXPECT_EQ(d.training_id, "tr-0123456789abcdef");
  EXPECT_EQ(d.training_version, 2u);
  // The temporary folder is removed once both imports are done.
  EXPECT_EQ(env->removed, (std::vector<std::string>{"pulldown-1"}));
  // A later run finds the job live and does nothing.
  service.calls.clear();
  ASSERT_TRUE(drive());
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(Upload, ValidationOutcomesByTable) {
  struct Case {
    const char* answer;
    std::uint16_t status;
    TrainingJobStatus job_status;
    std::optional<std::string> error;
  };
  const std::string rejected = "The community library rejected this training: ";
  // Final verdicts fail the job. A reason is used only if it is a string; the number 7 falls back
  // to the status word. A 404 is final as well, unlike the 503 that the driver waits out.
  const Case cases[] = {
      {R"({"ok":true,"status":"flagged"})", 200, TrainingJobStatus::Failed, rejected + "flagged"},
      {R"({"ok":true,"status":"rejected","reason":"not music"})", 200, TrainingJobStatus::Failed,
       rejected + "not music"},
      {R"({"ok":true,"status":"removed","reason":7})", 200, TrainingJobStatus::Failed, rejected + "removed"},
      {R"({"ok":false})", 404, TrainingJobStatus::Failed, rejected + "the server no longer knows this training"},
  };
  for (const Case& c : cases) {
    // Every row reuses the same id, so the old job goes first and the new one starts with a fresh
    // upload stage.
    store->remove_job("tj-1");
    add_job({10});
    service.status_answers = {FakeService::answer(c.status, c.answer)};
    service.status_seen = 0;
    // A rejection counts as a normal end of the run: the driver returns success and the verdict is
    // found in the job.
    ASSERT_TRUE(drive());
    const TrainingJobRecord j = job();
    EXPECT_EQ(j.view.status, c.job_status) << c.answer;
    EXPECT_EQ(j.view.error, c.error) << c.answer;
    EXPECT_EQ(stage(j, TrainingStageName::Pulldown).status, TrainingStageStatus::Failed);
    EXPECT_EQ(stage(j, TrainingStageName::Upload).status, TrainingStageStatus::Done);
  }
}

TEST_F(Upload, TemporaryFailuresKeepTheJobUploadingAndTheNextRunSkipsTheUpload) {
  add_job({100, 200});
  // Only the second adapter is missing, so the pulldown imports the first one and then fails
  // halfway.
  env->published.erase(published_file_url("http://dist.test/trainings", job(), "adapter_groove.safetensors"));
  ASSERT_TRUE(drive());
  TrainingJobRecord j = job();
  EXPECT_EQ(j.view.status, TrainingJobStatus::Uploading);
  // The problem is noted on the Pulldown stage alone; the job itself carries no error and so stays
  // resumable.
  EXPECT_FALSE(j.view.error);
  EXPECT_EQ(stage(j, TrainingStageName::Pulldown).detail, "Retrying: adapter download failed (HTTP 404)");
  EXPECT_EQ(stage(j, TrainingStageName::Pulldown).error, "adapter download failed (HTTP 404)");
  EXPECT_EQ(env->imports.size(), 1u);  // the first import stays
  EXPECT_EQ(env->removed.size(), 1u);
  EXPECT_FALSE(fs::exists(env->root / "pulldown-1"));
  // The next run goes straight to the status request.
  service.calls.clear();
  // This answer would repeat for further polls, so the driver returning at all shows that a failed
  // request ends the run, where an error status such as 503 leads to another wait.
  service.status_answers = {std::unexpected(std::string("the trainings service timed out"))};
  ASSERT_TRUE(drive());
  ASSERT_FALSE(service.calls.empty());
  EXPECT_TRUE(service.calls[0].path.starts_with("status.php"));
  EXPECT_EQ(stage(job(), TrainingStageName::Pulldown).detail, "Retrying: the trainings service timed out");
}

TEST_F(Upload, FailedUploadAwaitsRetryAndIneligibleJobsAreLeftAlone) {
  add_job({10});
  service.part_answers[0] = std::unexpected(std::string("connection reset"));
  ASSERT_TRUE(drive());
  TrainingJobRecord j = job();
  EXPECT_EQ(j.view.status, TrainingJobStatus::AwaitingUpload);
  // This non-empty error on an AwaitingUpload job is what keeps it out of resumable_upload_jobs.
  EXPECT_EQ(j.view.error, "Upload failed: connection reset");
  EXPECT_EQ(stage(j, TrainingStageName::Upload).status, TrainingStageStatus::Failed);
  EXPECT_EQ(stage(j, TrainingStageName::Upload).error, "connection reset");

  ASSERT_TRUE(store->update("tj-1", [](TrainingJobRecord& r) { r.view.consent.public_upload_acknowledged_at.reset(); }));
  service.calls.clear();
  auto r = drive();
  ASSERT_FALSE(r);
  // Consent is checked before any request is made, so the call log stays empty.
  EXPECT_EQ(r.error().kind, TrainingError::Kind::NoConsent);
  EXPECT_TRUE(service.calls.empty());
  // The task wrapper turns the flow's error into one logged warning under the given label, and
  // releases the job's in_flight entry even though the run failed.
  ASSERT_TRUE(runtime::block_on(rt, run_upload_task(ctx, "tj-1", std::string(kUploadResumeFailedLabel))));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, "training upload resume failed");
  EXPECT_EQ(warnings[0].second, "this training has no recorded public-upload consent, so nothing was uploaded");
  EXPECT_TRUE(ctx->in_flight.empty());
}

TEST_F(Upload, RetryChecksTheJobAndOneUploadRunsPerJob) {
  add_job({10});
  auto retry = [&](const char* id) { return *runtime::block_on(rt, retry_public_upload(ctx, id)); };
  EXPECT_EQ(retry("tj-x").error(), "unknown training job tj-x");
  // An upload of the job already runs: nothing is sent.
  ctx->in_flight.insert("tj-1");
  // With the id already in in_flight, both the task and a retry return without an error and send
  // nothing.
  ASSERT_TRUE(runtime::block_on(rt, run_upload_task(ctx, "tj-1", std::string(kUploadFlowFailedLabel))));
  ASSERT_TRUE(retry("tj-1"));
  EXPECT_TRUE(service.calls.empty());
  // The test put the entry in by hand, so no run will take it out; left there, it would block the
  // retry below.
  ctx->in_flight.clear();
  // A failed upload stage is queued again, then the whole flow runs.
  ASSERT_TRUE(store->update_job_stage("tj-1", TrainingStageName::Upload, TrainingStageStatus::Failed, std::nullopt,
                                      std::nullopt, std::string("old"), 1));
  auto answer = retry("tj-1");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
  EXPECT_EQ(stage(job(), TrainingStageName::Upload).status, TrainingStageStatus::Done);
  // The job is now live, so another retry is refused and not silently ignored.
  EXPECT_EQ(retry("tj-1").error(), "only a training awaiting upload can retry its upload");
  EXPECT_TRUE(ctx->in_flight.empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Upload, UploadAlreadyDoneOnlyResumesTheStatus) {
  add_job({10});
  ASSERT_TRUE(store->update("tj-1", [](TrainingJobRecord& r) { r.view.error = "kept"; }));
  // With done set, nothing is sent and only the job status changes. The existing error stays, and
  // the upload stage remains Queued because this step does not mark it.
  ASSERT_TRUE(upload(true));
  EXPECT_TRUE(service.calls.empty());
  EXPECT_EQ(job().view.status, TrainingJobStatus::Uploading);
  EXPECT_EQ(job().view.error, "kept");
  EXPECT_EQ(stage(job(), TrainingStageName::Upload).status, TrainingStageStatus::Queued);
}

}  // namespace
}  // namespace vorel::training
