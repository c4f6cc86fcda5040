/*
 * Drives the stored training job document through load, change and save on real files in a temp
 * folder. Raw text built by job_text and doc_text goes into jobs.json, FileTrainingDocumentStore
 * reads it or sets it aside, and TrainingStore changes the jobs in memory and writes them back.
 * The tests then compare views, error texts and the bytes on disk. Tests that use TrainingStore
 * call ensure_loaded first, since that call reads the file and marks jobs left running as
 * interrupted.
 */
#include "vorel/training/job_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "vorel/json/json.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/training/store.hpp"

namespace vorel::training {
namespace {

namespace fs = std::filesystem;
using contract::TrainingJobStatus;
using contract::TrainingStageName;
using contract::TrainingStageStatus;

// Binary mode keeps the bytes as stored, because callers compare whole files. A file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Truncation lets a test reuse one path for several documents. The parent folder must already
// exist, because a failed open is not reported here.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// One stored job; `extra` is spliced in after "name".
std::string job_text(std::string_view status = "saved", std::string_view extra = "",
                     std::string_view visibility = R"("visibility":"private",)",
                     std::string_view ack = "null") {
  // The pieces go in as raw JSON, so extra and visibility must bring their own trailing comma and
  // ack must be a JSON value. Other tests rely on the second stage being active at 40 percent with
  // startedAt 3.
  return std::string(R"({"id":"j1","name":"N",)") + std::string(extra) +
         R"("trainingId":"tr-0123456789abcdef","version":3,"claimToken":"tok","categories":["texture"],)" +
         std::string(visibility) + R"("folder":{"trackCount":2,"totalDurationSec":12.5},)" +
         R"("consent":{"publicUploadAcknowledgedAt":)" + std::string(ack) + R"(,"rightsAttestedAt":5},)" +
         R"("stages":[{"name":"scan","status":"done","percent":100,"startedAt":1,"finishedAt":2},)" +
         R"({"name":"train-texture","status":"active","percent":40,"startedAt":3,"detail":"d"}],)" +
         R"("artifacts":[],"status":")" + std::string(status) +
         R"(","createdAt":1,"updatedAt":2,"folderPath":"/m","scratchDir":"/s"})";
}
// An empty argument gives a valid document with no jobs; several jobs would need commas from the
// caller.
std::string doc_text(std::string_view jobs) {
  return std::string(R"({"version":1,"jobs":[)") + std::string(jobs) + "]}";
}

// Matches the prefix alone, as the rest of the name differs from file to file. The order is that
// of the directory listing, so callers use the count or a sole entry.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("jobs.json.corrupt-")) out.push_back(e.path());
  return out;
}

TEST(TrainingJobStore, RefusedDocumentsAreSetAsideUnderStampedNames) {
  // Pads to exactly one byte over the cap. The empty document is 23 bytes, so cap + 1 - 23 spaces
  // follow it. Trailing spaces are legal JSON, which leaves the size as the sole ground for
  // refusal.
  const std::string big = doc_text("") + std::string(kTrainingStoreCap + 1 - doc_text("").size(), ' ');
  std::string cancelled_stage = doc_text(job_text());
  // 15 is the length of "status":"done" with its quotes. The first match is the scan stage;
  // cancelled is accepted for a job but not for a stage.
  cancelled_stage.replace(cancelled_stage.find(R"("status":"done")"), 15, R"("status":"cancelled")");
  const std::string cases[] = {
      "not json",
      R"({"version":2,"jobs":[]})",
      "[]",
      cancelled_stage,
      doc_text(job_text("saved", "", "", "null")),  // no visibility, null acknowledgement
      big,
  };
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  FileTrainingDocumentStore store(path);
  std::size_t n = 0;
  // The load has to move the file away in each round, or the next write would replace it and the
  // count below would fall behind.
  for (const std::string& text : cases) {
    write_file(path, text);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->set_aside) << text.substr(0, 80);
    EXPECT_TRUE(loaded->document.jobs.empty());
    EXPECT_FALSE(fs::exists(path));
    // The count runs from 1 to 6 in one folder, so two refusals that got the same name would show
    // up as a missing file.
    EXPECT_EQ(set_aside_files(dir.path()).size(), ++n) << "earlier set-aside files are kept";
  }
  // A job without a folder passes the acceptance rule but not the typed read.
  json::Value job = *json::parse(job_text());
  job.as_object().erase("folder");
  write_file(path, doc_text(json::to_compact_string(job)));
  EXPECT_TRUE(store.load()->set_aside);
}

TEST(TrainingJobStore, DocumentAtTheCapIsRead) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  std::string text = doc_text(job_text());
  // Newlines bring the text to exactly the cap, which pins the limit as inclusive: this size
  // loads, one byte more is set aside above.
  text += std::string(kTrainingStoreCap - text.size(), '\n');
  write_file(path, text);
  auto loaded = FileTrainingDocumentStore(path).load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->set_aside);
  EXPECT_EQ(loaded->document.jobs.size(), 1u);
}

TEST(TrainingJobStore, ReadClaimTokensAreBlankedFromLogs) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  std::string text = doc_text(job_text());
  // 18 is the length of "claimToken":"tok" with its quotes.
  text.replace(text.find(R"("claimToken":"tok")"), 18, R"("claimToken":"claim-tok-1234")");
  write_file(path, text);
  auto loaded = FileTrainingDocumentStore(path).load();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->document.jobs.size(), 1u);
  // Nothing in this test hands the token to the registry, so the load must have registered it
  // before returning.
  EXPECT_EQ(storage::SecretRegistry::scrub("x-vorel-claim: claim-tok-1234"), "x-vorel-claim: <redacted>");
}

TEST(TrainingJobStore, UnreadableFileIsLeftAloneAndAnswered) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  // A folder gives a read error, which differs from both a missing file and a malformed one: it
  // must be neither treated as empty nor set aside.
  fs::create_directory(path);  // a folder in its place
  TrainingStore store(std::make_shared<FileTrainingDocumentStore>(path), [] { return 7; }, nullptr);
  auto loaded = store.ensure_loaded();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("could not read jobs.json: ")) << loaded.error();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
  EXPECT_FALSE(store.loaded());
  // Once the folder is gone the path is simply missing, which counts as an empty store. The
  // earlier failure must not be remembered.
  fs::remove(path);
  EXPECT_TRUE(store.ensure_loaded().has_value()) << "the next call retries";
  EXPECT_FALSE(fs::exists(path)) << "a missing file is not written by the load";
}

TEST(TrainingJobStore, UnknownKeysStayInPlaceAndTheFileIsOwnerOnly) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "training";
  const fs::path path = folder / "jobs.json";
  auto docs = std::make_shared<FileTrainingDocumentStore>(path);
  fs::create_directory(folder);
  // The job is stored as running with an active stage, as if the program had stopped in the
  // middle. The spliced keys cover an unknown object, an explicit null and an old error that the
  // marking replaces.
  write_file(path, R"({"top":1,"version":1,"jobs":[)" +
                       job_text("running", R"("future":{"a":[1,2.5]},"vramTotalMb":null,"error":"old",)") +
                       "]}");
  std::vector<std::vector<contract::TrainingJobView>> published;
  TrainingStore store(docs, [] { return 99; }, [&](auto views) { published.push_back(views); });
  ASSERT_TRUE(store.ensure_loaded().has_value());
  auto views = store.list_views();
  ASSERT_EQ(views.size(), 1u);
  // Running becomes interrupted, and the active stage falls back from 40 percent to queued at 0
  // while keeping its startedAt of 3.
  EXPECT_EQ(views[0].status, TrainingJobStatus::Interrupted);
  EXPECT_EQ(views[0].error, std::string(kInterruptedJobText));
  EXPECT_EQ(views[0].stages[1].status, TrainingStageStatus::Queued);
  EXPECT_EQ(views[0].stages[1].percent, 0);
  EXPECT_EQ(views[0].stages[1].detail, std::string(kInterruptedStageDetail));
  EXPECT_EQ(views[0].stages[1].started_at, 3);
  EXPECT_EQ(views[0].stages[0].finished_at, 2) << "done stages keep their times";
  // The store's clock returns 99, so a 2 here proves that the marking did not stamp the job.
  EXPECT_EQ(views[0].updated_at, 2) << "marking leaves updatedAt";

  const std::string text = read_file(path);
  // No persist call has been made yet, so this layout shows that the marked job was already
  // written back. The format has one space per level and version ahead of jobs.
  ASSERT_TRUE(text.starts_with("{\n \"version\": 1,\n \"jobs\": [")) << text.substr(0, 40);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text.find("\"top\""), std::string::npos) << "top-level unknown keys are dropped";
  // Checks the position as well as the presence: the key must still sit between name and
  // trainingId, where it was read.
  const std::size_t future = text.find("\"future\"");
  EXPECT_TRUE(future != std::string::npos && future < text.find("\"trainingId\"") &&
              future > text.find("\"name\""));
  // A stored null stays a null and is not dropped as if the key were absent.
  EXPECT_NE(text.find("\"vramTotalMb\": null"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 is read and write for the
  // owner alone, whatever mode write_file gave the first version.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A cleared error is not written back although the preserved object held it.
  ASSERT_TRUE(store.clear_job_error("j1").has_value());
  ASSERT_TRUE(store.persist().has_value());
  EXPECT_EQ(read_file(path).find("\"error\""), std::string::npos);

  // node writes the same bytes from the same document.
  const std::string cmd =
      "node -e 'const fs=require(\"fs\");const t=fs.readFileSync(process.argv[1],\"utf8\");"
      "process.stdout.write(JSON.stringify(JSON.parse(t),null,1)===t?\"same\":\"differs\")' '" +
      path.string() + "'";
  // The script sits in shell single quotes, so its own strings use double quotes. The test needs
  // node on the PATH.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[16] = {};
  std::size_t got = std::fread(buf, 1, sizeof buf - 1, p);
  // A shell that cannot find node, or a script that throws, ends with a nonzero status and stops
  // the test here, before the output is compared.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, got), "same");
}

// Replaces the atomic write alone, so loading still works while a save through it fails with a
// full disk.
class FullDisk final : public TrainingFiles {
 public:
  std::expected<void, storage::IoError> write_atomic(const fs::path&, std::string_view) override {
    return std::unexpected(storage::io_error_from_errno(ENOSPC));
  }
};

TEST(TrainingJobStore, FailedSaveLeavesThePreviousFileAndNoJobBehind) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  const std::string before = doc_text(job_text());
  write_file(path, before);
  TrainingStore store(std::make_shared<FileTrainingDocumentStore>(path, std::make_shared<FullDisk>()),
                      [] { return 1; }, nullptr);
  ASSERT_TRUE(store.ensure_loaded().has_value());
  TrainingJobRecord record = *store.find("j1");
  // A new id keeps the add from clashing with j1, so that the write is what fails.
  record.view.id = "j2";
  auto added = store.add_job_and_save(record);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(fmt_training_error(added.error()), "No space left on device");
  // The job had to be taken back out of memory too; otherwise the list would show a job that is
  // not on disk.
  EXPECT_EQ(store.list_views().size(), 1u);
  EXPECT_EQ(read_file(path), before);

  TrainingDocument huge;
  // The name alone is as long as the cap, and its quotes and the other keys come on top. The
  // encoder refuses this by itself, with no file involved.
  record.view.name = std::string(kTrainingStoreCap, 'x');
  huge.jobs.push_back(record);
  auto encoded = encode_training_document(huge);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(fmt_training_error(encoded.error()), kTrainingStoreCapText);
}

// Every document the store writes passes its own load, whatever numbers
// and texts the records hold.
TEST(TrainingJobStore, EveryWrittenDocumentLoadsAgain) {
  // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937_64 rng(31);
  // NaN and infinity have no JSON form, so the writer must turn them into something that its own
  // load accepts.
  const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -0.0, 1e300, 12.5, 3.0};
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  FileTrainingDocumentStore store(path);
  for (int round = 0; round < 20; ++round) {
    TrainingDocument doc;
    for (int j = 0; j < 3; ++j) {
      TrainingJobRecord r;
      r.view.id = "job-" + std::to_string(rng());
      // Mixes a two-byte UTF-8 character with a quote, a backslash and a newline, the last three
      // of which need escapes in JSON.
      r.view.name = std::string(1, static_cast<char>('a' + rng() % 26)) + "\xc3\xa9\"\\\n";
      // The modulus is 2^53 - 1, so the version stays in the range where a double holds each
      // integer exactly.
      r.view.version = rng() % 9007199254740991ull;
      r.view.visibility = (rng() % 2) ? contract::AdapterVisibility::Private
                                      : contract::AdapterVisibility::Community;
      // A community job gets an acknowledgement time here, while a private one goes without. The
      // shift by one keeps the value within a signed 64-bit integer.
      if (r.view.visibility == contract::AdapterVisibility::Community)
        r.view.consent.public_upload_acknowledged_at = static_cast<std::int64_t>(rng() >> 1);
      r.view.folder.total_duration_sec = odd[rng() % std::size(odd)];
      const TrainingStageName names[] = {TrainingStageName::Scan, TrainingStageName::Export};
      r.view.stages = new_training_stage_list(names);
      r.view.stages[1].percent = odd[rng() % std::size(odd)];
      r.view.profiles = contract::TrainingProfiles{
          {contract::TrainingCategory::Groove, {"t", odd[rng() % std::size(odd)], {}, {}}}};
      // The cast yields 0 to 7 and therefore relies on the enum having these eight values.
      r.view.status = static_cast<TrainingJobStatus>(rng() % 8);
      if (rng() % 2) r.vram_total_mb = std::optional<double>(odd[rng() % std::size(odd)]);
      // Gives zero or negative times; the shift leaves room for the sign.
      r.view.created_at = -static_cast<std::int64_t>(rng() >> 2);
      doc.jobs.push_back(std::move(r));
    }
    ASSERT_TRUE(store.save(doc).has_value());
    auto back = store.load();
    ASSERT_TRUE(back.has_value());
    // The message is evaluated just when the assertion fails, and then a set-aside file exists to
    // be indexed.
    ASSERT_FALSE(back->set_aside) << read_file(dir.path() / set_aside_files(dir.path())[0]);
    ASSERT_EQ(back->document.jobs.size(), 3u);
    // Compares chosen fields and not whole documents, since a NaN equals nothing, not even itself.
    EXPECT_EQ(back->document.jobs[0].view.name, doc.jobs[0].view.name);
    EXPECT_EQ(back->document.jobs[2].view.version, doc.jobs[2].view.version);
  }
}

TEST(TrainingJobStore, IdsAndStageLists) {
  EXPECT_TRUE(is_valid_training_id("tr-0123456789abcdef"));
  // In order: 15 digits, upper case, a wrong prefix, 17 digits, and a letter outside hex.
  for (std::string_view bad : {"tr-0123456789abcde", "tr-0123456789ABCDEF", "tx-0123456789abcdef",
                               "tr-0123456789abcdefa", "tr-0123456789abcdeg"})
    EXPECT_FALSE(is_valid_training_id(bad)) << bad;
  const TrainingStageName names[] = {TrainingStageName::Scan, TrainingStageName::Register};
  auto stages = new_training_stage_list(names);
  ASSERT_EQ(stages.size(), 2u);
  // Unset times, detail and error are left out of the text and not written as null.
  EXPECT_EQ(json::to_compact_json(stages[1]), R"({"name":"register","status":"queued","percent":0})");
}

TEST(TrainingStoreUpdates, StageUploadAndUnknownJob) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  write_file(path, doc_text(job_text()));
  std::int64_t clock = 50;
  // The clock is captured by reference, so a test step can move time by assigning to it.
  TrainingStore store(std::make_shared<FileTrainingDocumentStore>(path), [&] { return clock; }, nullptr);
  ASSERT_TRUE(store.ensure_loaded().has_value());

  // The two nullopt arguments leave percent and detail as they were. The explicit 77 becomes
  // finishedAt, while updatedAt takes 50 from the clock.
  ASSERT_TRUE(store.update_job_stage("j1", TrainingStageName::TrainTexture, TrainingStageStatus::Failed,
                                     std::nullopt, std::nullopt, "boom", 77)
                  .has_value());
  auto job = *store.find("j1");
  EXPECT_EQ(job.view.stages[1].finished_at, 77);
  EXPECT_EQ(job.view.stages[1].started_at, 3);
  EXPECT_EQ(job.view.stages[1].error, "boom");
  EXPECT_EQ(job.view.stages[1].percent, 40);
  EXPECT_EQ(job.view.updated_at, 50);

  clock = 60;
  // Part 1 is sent twice. The list keeps the order of arrival and drops the repeat, which gives 3,
  // 1, 2.
  for (std::uint64_t part : {3u, 1u, 2u, 1u}) ASSERT_TRUE(store.record_uploaded_part("j1", "a.st", part));
  EXPECT_EQ(json::to_compact_string(json::Value(*store.find("j1")->uploaded_parts)), R"({"a.st":[3,1,2]})");
  ASSERT_TRUE(store.mark_upload_failed("j1", "net"));
  EXPECT_EQ(store.find("j1")->view.error, "Upload failed: net");
  EXPECT_EQ(store.find("j1")->view.status, TrainingJobStatus::AwaitingUpload);
  ASSERT_TRUE(store.mark_upload_rejected("j1", "no"));
  EXPECT_EQ(store.find("j1")->view.error, "The community library rejected this training: no");

  // Time moves on before the failing call, so an updatedAt still at 60 shows that an unknown id
  // touches no other job.
  clock = 70;
  auto missing = store.mark_live("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_training_error(missing.error()), "unknown training job nope");
  EXPECT_EQ(store.find("j1")->view.updated_at, 60);
  // The view never carries the stored record's own keys.
  std::string view = json::to_compact_json(store.list_views()[0]);
  // uploadedParts was filled above, so its absence from the view is a real omission and not an
  // empty field.
  for (std::string_view key : {"claimToken", "folderPath", "scratchDir", "uploadedParts"})
    EXPECT_EQ(view.find(key), std::string::npos) << key;
}

TEST(TrainingErrors, DisplayTexts) {
  EXPECT_EQ(fmt_training_error(TrainingError::cancelled()), "the training stage was cancelled");
  EXPECT_EQ(fmt_training_error(TrainingError::no_consent()),
            "this training has no recorded public-upload consent, so nothing was uploaded");
  // A refusal passes its text through unchanged, with no prefix.
  EXPECT_EQ(fmt_training_error(TrainingError::refusal("why")), "why");
}

}  // namespace
}  // namespace vorel::training
