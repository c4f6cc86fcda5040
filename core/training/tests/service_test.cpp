/*
 * Drives the training service through its JSON verbs and checks the answers, the stored job list,
 * the files on disk and the calls to the runner. The common path is to reserve a name, store a
 * folder selection under a token, start a job with both, and then list, cancel, resume or delete
 * it. The runner here only records a job id, so a started job stays active until a test calls
 * release_active, and that one active slot decides many of the refusals. Later tests make saves
 * fail, race a resume against a delete, and feed canned replies to the community reservation and
 * its HTTP helpers.
 */
#include "vorel/training/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "vorel/json/codec.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/http_types.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/training/reservation.hpp"

namespace vorel::training {
namespace {

namespace fs = std::filesystem;
using contract::TrainingJobStatus;

// The seams below capture this, so a Fixture must stay where it was built. Tests change preflight,
// community and library between calls, and the next call sees the new value because each lambda
// reads the member when it runs.
struct Fixture {
  test_support::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path training = dir.path() / "training";
  std::shared_ptr<TrainingStore> store;
  std::shared_ptr<TrainingJobService> service;
  std::vector<std::string> runs;
  bool preflight = true;
  bool community = false;
  std::vector<std::string> library = {"mix (groove)"};

  // Passing other TrainingFiles lets a test make saves fail while the rest of the wiring stays the
  // same.
  explicit Fixture(std::shared_ptr<TrainingFiles> files = real_training_files()) {
    store = std::make_shared<TrainingStore>(
        std::make_shared<FileTrainingDocumentStore>(training / "jobs.json", files),
        [] { return std::int64_t{1000}; }, nullptr);
    TrainingServiceSeams seams;
    seams.training_dir = training;
    seams.clock = [] { return std::int64_t{1000}; };
    seams.library_adapter_names = [this] { return std::expected<std::vector<std::string>, std::string>(library); };
    seams.preflight_ok = [this](std::optional<std::uint64_t>) { return preflight; };
    seams.gpu_memory_total_mb = [] { return std::optional<double>(8192); };
    seams.trainings_service_configured = [this] { return community; };
    // Returns at once without freeing the active job. To the store the training is still running,
    // which lets tests reach the refusals for a busy service without threads.
    seams.run_job = [this](std::string id, std::shared_ptr<std::atomic<bool>>) { runs.push_back(id); };
    service = std::make_shared<TrainingJobService>(store, seams);
  }

  // The text must be a valid JSON array, since the parse result is used unchecked.
  std::expected<json::Value, std::string> call(std::string_view verb, std::string_view args) {
    return service->call(verb, json::parse(args)->as_array());
  }
  // Reserves `name` locally and selects a folder; answers the training id.
  std::string prepare(std::string_view name, std::string_view token = "tok") {
    // The name must be one the service accepts: a refusal is also a successful answer, but it
    // carries no trainingId to read below.
    auto r = call("training:reserveName", "[\"" + std::string(name) + "\"]");
    EXPECT_TRUE(r.has_value());
    service->put_folder_selection(std::string(token), FolderSelection{"/music", 4});
    return r->as_object().find("trainingId")->as_string();
  }
  // categories is pasted in as raw JSON, so it needs its own brackets and quotes, while id and
  // token are quoted here. The upload acknowledgement is false, which a private start accepts and
  // a community start refuses.
  static std::string start_args(std::string_view id, std::string_view categories = R"(["groove","texture"])",
                                std::string_view token = "tok") {
    return R"([{"folderToken":")" + std::string(token) + R"(","name":"n","trainingId":")" +
           std::string(id) + R"(","version":1,"categories":)" + std::string(categories) +
           R"(,"publicUploadAcknowledged":false,"rightsAttested":true}])";
  }
};

TEST(TrainingService, PrivateStartListsTheJobFirstAndRunsIt) {
  Fixture f;
  EXPECT_EQ(json::to_compact_string(*f.call("training:visibility", "[]")), R"("private")");
  const std::string id = f.prepare("mix-2");
  // A private id is "local-" and 16 more characters, 6 + 16 = 22.
  ASSERT_EQ(id.size(), 22u);
  auto started = f.call("training:start", Fixture::start_args(id));
  ASSERT_TRUE(started.has_value()) << started.error();
  const json::Object& view = started->as_object();
  EXPECT_EQ(view.find("status")->as_string(), "running");
  // The acknowledgement that was given is stored as the time from the fake clock, 1000; the one
  // that was not given is null.
  EXPECT_EQ(json::to_compact_string(*view.find("consent")),
            R"({"publicUploadAcknowledgedAt":null,"rightsAttestedAt":1000})");
  std::string stages;
  for (const json::Value& s : view.find("stages")->as_array()) stages += s.as_object().find("name")->as_string() + " ";
  // The request named groove before texture, yet train-texture comes first: the stage order is
  // fixed and does not follow the request.
  EXPECT_EQ(stages, "scan stems tag dataset train-texture train-groove export register ");
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_TRUE(fs::is_directory(f.training / id));
  // The claim token must stay out of the view that callers receive.
  EXPECT_EQ(view.find("claimToken"), nullptr);

  auto listed = f.call("training:list", "[]");
  ASSERT_EQ(listed->as_array().size(), 1u);
  EXPECT_EQ(listed->as_array()[0].as_object().find("id")->as_string(), f.runs[0]);
  // The claim and the selection served this start.
  EXPECT_EQ(f.call("training:start", Fixture::start_args(id)).error(),
            "Pick the song folder again \u2014 the selection expired.");
  // A fresh process reads the same job back, interrupted.
  Fixture again;
  again.training = f.training;
  TrainingStore reread(std::make_shared<FileTrainingDocumentStore>(f.training / "jobs.json"),
                       [] { return std::int64_t{1}; }, nullptr);
  ASSERT_TRUE(reread.ensure_loaded().has_value());
  // The file was saved while the job was running. Loading turns that into Interrupted, because no
  // run survives the process that started it.
  EXPECT_EQ(reread.list_views()[0].status, TrainingJobStatus::Interrupted);
  // The memory size came from the seam at start and has to survive the trip through the file.
  EXPECT_EQ(reread.find(f.runs[0])->vram_total_mb, std::optional<double>(8192));
}

TEST(TrainingService, VerbErrorTexts) {
  Fixture f;
  const std::string id = f.prepare("song");
  // The rows share one fixture and run in order, so a refused start must leave the claim and the
  // folder selection usable for the next row. The third row lacks version; the fourth gives
  // 9007199254740992, which is 2^53, one past the largest integer a JavaScript number holds
  // exactly. In the resume row the number 7 is turned into text for the message.
  struct Case {
    std::string verb, args, error;
  } cases[] = {
      {"training:start", "[]", "training input is invalid"},
      {"training:start", R"(["x"])", "training input is invalid"},
      {"training:start", R"([{"folderToken":"tok","name":"n","trainingId":"t","categories":[],"publicUploadAcknowledged":true,"rightsAttested":true}])", "training input is invalid"},
      {"training:start", R"([{"folderToken":"tok","name":"n","trainingId":"t","version":9007199254740992,"categories":[],"publicUploadAcknowledged":true,"rightsAttested":true}])", "training input is invalid"},
      {"training:start", Fixture::start_args(id, "[]", "other"), "Pick the song folder again \u2014 the selection expired."},
      {"training:start", Fixture::start_args("local-0000000000000000"), "Reserve the training name again \u2014 the claim expired."},
      {"training:start", R"([{"folderToken":"tok","name":"n","trainingId":")" + id + R"(","version":1,"categories":["groove"],"publicUploadAcknowledged":true,"rightsAttested":false}])", "The training acknowledgements are required before anything runs."},
      {"training:start", Fixture::start_args(id, "[]"), "choose Texture, Groove, or both"},
      {"training:cancel", "[]", "that training is not running"},
      {"training:resume", "[7]", "unknown training job 7"},
      {"training:retryUpload", "[\"x\"]", "Community uploads are not available in this build."},
  };
  for (const Case& c : cases) {
    auto r = f.call(c.verb, c.args);
    ASSERT_FALSE(r.has_value()) << c.verb << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.verb << " " << c.args;
  }
  // The arguments are now complete, so the preflight is the one thing left to refuse them.
  f.preflight = false;
  EXPECT_EQ(f.call("training:start", Fixture::start_args(id)).error(),
            "The hardware preflight is failing; fix its rows first.");
  f.preflight = true;
  auto started = f.call("training:start", Fixture::start_args(id));
  ASSERT_TRUE(started.has_value()) << "claim and selection survived the failures";
  const std::string job = started->as_object().find("id")->as_string();
  EXPECT_EQ(f.call("training:deleteJob", "[\"" + job + "\"]").error(), "cancel the training before deleting it");
  // Cancel raises the flag and answers null; it does not free the active slot. The runner is
  // expected to notice the flag, and this one does not, so the two calls below still find a
  // training running.
  EXPECT_EQ(f.call("training:cancel", "[\"" + job + "\"]")->is_null(), true);
  EXPECT_TRUE(f.service->cancel_flag()->load());
  const std::string id2 = f.prepare("other", "tok2");
  EXPECT_EQ(f.call("training:start", Fixture::start_args(id2, R"(["groove"])", "tok2")).error(),
            "a training is already running");
  // The busy check also applies when the job to resume is the active one itself.
  EXPECT_EQ(f.call("training:resume", "[\"" + job + "\"]").error(), "a training is already running");
}

TEST(TrainingService, PrivateNamesAndReservations) {
  Fixture f;
  // Gives the whole answer as text, so a refusal is compared by its visibility and message as
  // well. Two accepted answers for one name would differ in their ids.
  auto answer = [&](std::string_view name) { return json::to_compact_string(*f.call("training:reserveName", "[\"" + std::string(name) + "\"]")); };
  // The library holds "mix (groove)", so the category suffix does not keep the plain name "mix"
  // free.
  EXPECT_EQ(answer("mix"), R"({"available":false,"visibility":"private","message":"One of your trainings or styles already uses this name."})");
  EXPECT_EQ(answer("Mix"), R"({"available":false,"visibility":"private","message":"Names use 3-40 characters: lowercase letters, digits, and hyphens, starting with a letter or digit."})");
  // One starts with a hyphen and the other has two characters where three are needed; both get the
  // same rule text.
  EXPECT_EQ(answer("-ab"), answer("ab"));
  EXPECT_NE(answer("mix-2").find(R"("available":true)"), std::string::npos);
  // A hyphen at the end is allowed: "ab-" has three characters and starts with a letter, so it
  // does not get the rule text.
  EXPECT_NE(answer("ab-"), answer("Mix"));
  EXPECT_NE(f.call("training:reserveName", "[]")->as_object().find("trainingId"), nullptr)
      << "a missing name reserves the name \"null\"";
  // With the library empty "mix" is free. Reserving it does not block a second reservation of the
  // same name; each one gets its own id.
  f.library.clear();
  EXPECT_NE(f.call("training:reserveName", R"(["mix"])")->as_object().find("trainingId")->as_string(),
            f.call("training:reserveName", R"(["mix"])")->as_object().find("trainingId")->as_string());
}

// Fails every atomic write with ENOSPC, whose system text is the error the test below expects. The
// other file operations are those of the base class.
class ServiceFullDisk final : public TrainingFiles {
 public:
  std::expected<void, storage::IoError> write_atomic(const fs::path&, std::string_view) override {
    return std::unexpected(storage::io_error_from_errno(ENOSPC));
  }
};

TEST(TrainingService, StartWhoseSaveFailsLeavesNoJobAndKeepsClaim) {
  Fixture f(std::make_shared<ServiceFullDisk>());
  const std::string id = f.prepare("song");
  auto r = f.call("training:start", Fixture::start_args(id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No space left on device");
  // The runner must not be called before the job is saved, or a training would run that no list
  // knows.
  EXPECT_TRUE(f.runs.empty());
  EXPECT_FALSE(f.store->active_job().has_value());
  EXPECT_TRUE(f.call("training:list", "[]")->as_array().empty());
  // This start fails as well, but not over the claim: a start that could not be saved must leave
  // the claim usable, so the user can try again without reserving anew.
  EXPECT_NE(f.call("training:start", Fixture::start_args(id)).error(),
            "Reserve the training name again \u2014 the claim expired.");
}

TEST(TrainingService, ResumeRequeuesFailedStagesAndDeleteStaysInside) {
  Fixture f;
  const std::string id = f.prepare("song");
  const std::string job = f.call("training:start", Fixture::start_args(id))->as_object().find("id")->as_string();
  EXPECT_EQ(f.call("training:resume", "[\"" + job + "\"]").error(), "a training is already running");
  ASSERT_TRUE(f.store->update_job_stage(job, contract::TrainingStageName::Tag,
                                        contract::TrainingStageStatus::Failed, 30.0, "d", "bad", 5));
  // The runner would normally record the failure and free the slot. Here the test does both by
  // hand, since resume is refused while a job is active.
  ASSERT_TRUE(f.store->update(job, [](TrainingJobRecord& r) { r.view.status = TrainingJobStatus::Failed; }));
  f.store->release_active(job);
  auto resumed = f.call("training:resume", "[\"" + job + "\"]");
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  // Index 2 is the tag stage, after scan and stems.
  auto stage = f.store->find(job)->view.stages[2];
  EXPECT_EQ(stage.status, contract::TrainingStageStatus::Queued);
  EXPECT_EQ(stage.percent, 0);
  EXPECT_FALSE(stage.error.has_value());
  // Requeueing clears the percent and the error but keeps the old finish time, 5.
  EXPECT_EQ(stage.finished_at, 5);
  // One run from the start and one from the resume that worked; the refused resume above added
  // none.
  EXPECT_EQ(f.runs.size(), 2u);

  // Scratch folders outside the training folder stay.
  fs::create_directories(f.dir.path() / "training-x");
  fs::create_directories(f.dir.path() / "outside");
  std::ofstream(f.dir.path() / "outside" / "keep") << "k";
  // The link sits inside the training folder but points outside it, to tell removing a link from
  // removing what it points to.
  fs::create_directory_symlink(f.dir.path() / "outside", f.training / "link");
  // The first two paths begin with the training folder as text but leave it through "..", so they
  // have to be resolved before they are compared.
  EXPECT_FALSE(remove_job_scratch_dir(f.training, (f.training / "..").string()));
  EXPECT_FALSE(remove_job_scratch_dir(f.training, (f.training / ".." / "outside").string()));
  // "training-x" begins with the text "training" but is a sibling, not a child. A plain prefix
  // comparison would delete it.
  EXPECT_FALSE(remove_job_scratch_dir(f.training, f.training.string() + "-x"));
  // Answers true because the link itself is inside. Only the link goes; the file behind it is
  // still there.
  EXPECT_TRUE(remove_job_scratch_dir(f.training, (f.training / "link").string()));
  EXPECT_TRUE(fs::exists(f.dir.path() / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(f.dir.path() / "training-x"));
  EXPECT_FALSE(fs::exists(f.training / "link"));

  // The resume took the active slot again, and delete refuses an active job.
  f.store->release_active(job);
  EXPECT_TRUE(f.call("training:deleteJob", "[\"" + job + "\"]")->is_null());
  // The scratch folder is named after the training id, not the job id.
  EXPECT_FALSE(fs::exists(f.training / id));
  EXPECT_TRUE(f.call("training:list", "[]")->as_array().empty());
  // Deleting a job that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(f.call("training:deleteJob", R"(["nobody"])")->is_null());
}

// Saves through the real files until `full` is set, then as a full disk.
class FillingDisk final : public TrainingFiles {
 public:
  // Switched in the middle of the test: the setup is saved for real, and later saves fail.
  std::atomic<bool> full{false};
  std::expected<void, storage::IoError> write_atomic(const fs::path& target,
                                                     std::string_view bytes) override {
    if (full) return std::unexpected(storage::io_error_from_errno(ENOSPC));
    return real_->write_atomic(target, bytes);
  }

 private:
  std::shared_ptr<TrainingFiles> real_ = real_training_files();
};

// A delete or a resume that could not be saved answers the error and leaves
// the job as the file still has it, files and all.
TEST(TrainingService, DeleteAndResumeWhoseSaveFailsKeepTheJob) {
  auto disk = std::make_shared<FillingDisk>();
  Fixture f(disk);
  const std::string id = f.prepare("song");
  const std::string job =
      f.call("training:start", Fixture::start_args(id))->as_object().find("id")->as_string();
  // Stands for finished work. A delete that removed the folder before saving the list would lose
  // it when the save fails.
  std::ofstream(f.training / id / "checkpoint") << "c";
  ASSERT_TRUE(f.store->update_job_stage(job, contract::TrainingStageName::Tag,
                                        contract::TrainingStageStatus::Failed, 30.0, "d", "bad",
                                        5));
  ASSERT_TRUE(f.store->update(
      job, [](TrainingJobRecord& r) { r.view.status = TrainingJobStatus::Failed; }));
  // Puts the failed state into the file while writes still work, so that file and memory agree
  // before the disk fills.
  ASSERT_TRUE(f.store->persist());
  f.store->release_active(job);
  // A newer job first in the list: the put-back job keeps its place.
  const std::string newer =
      f.call("training:start",
             Fixture::start_args(f.prepare("song-2", "tok2"), R"(["groove"])", "tok2"))
          ->as_object()
          .find("id")
          ->as_string();
  // With no job active, the errors below can only come from the failed save and not from the busy
  // check.
  f.store->release_active(newer);
  // The whole list as text, so a changed order, status or stage shows up as a difference.
  const std::string before = json::to_compact_string(f.call("training:list", "[]").value());
  disk->full = true;

  // Resume goes first on purpose: if its failure left the active slot taken, the delete after it
  // would be refused as busy instead of reporting the disk.
  for (std::string_view verb : {"training:resume", "training:deleteJob"}) {
    auto r = f.call(verb, "[\"" + job + "\"]");
    ASSERT_FALSE(r.has_value()) << verb;
    EXPECT_EQ(r.error(), "No space left on device") << verb;
    EXPECT_EQ(json::to_compact_string(f.call("training:list", "[]").value()), before) << verb;
    EXPECT_TRUE(fs::exists(f.training / id / "checkpoint")) << verb;
    EXPECT_FALSE(f.store->active_job().has_value()) << verb;
  }
  // These are the two starts. The resume that could not be saved must not have reached the runner.
  EXPECT_EQ(f.runs.size(), 2u);

  disk->full = false;
  // The same delete works once writes do, so the earlier failure left nothing behind that blocks
  // it.
  ASSERT_TRUE(f.call("training:deleteJob", "[\"" + job + "\"]").has_value());
  EXPECT_FALSE(fs::exists(f.training / id));
  TrainingStore reread(
      std::make_shared<FileTrainingDocumentStore>(f.training / "jobs.json"),
      [] { return std::int64_t{1}; }, nullptr);
  ASSERT_TRUE(reread.ensure_loaded().has_value());
  ASSERT_EQ(reread.list_views().size(), 1u);
  EXPECT_EQ(reread.list_views()[0].id, newer);
}

// The job list in memory: rounds of the race below cost no file work.
class MemoryDocuments final : public TrainingDocumentStore {
 public:
  explicit MemoryDocuments(TrainingDocument doc) : doc_(std::move(doc)) {}
  std::expected<LoadedTrainingDocument, std::string> load() override {
    return LoadedTrainingDocument{doc_, false};
  }
  // Reports success and keeps nothing: another load would answer the document given to the
  // constructor.
  std::expected<void, TrainingError> save(const TrainingDocument&) override { return {}; }

 private:
  TrainingDocument doc_;
};

// A resume and a delete of one interrupted job sent at once: one of them
// wins. A delete that answers success has removed a job that no resume runs.
TEST(TrainingService, DeleteAndResumeOfOneJobNeverBothSucceed) {
  TrainingJobRecord job;
  job.view.id = "tr-00000000000000aa";
  // Interrupted is a state that both verbs accept, so either call can win.
  job.view.status = TrainingJobStatus::Interrupted;
  TrainingDocument doc;
  doc.jobs.push_back(job);
  int both = 0;
  // The overlap depends on thread timing, so one round proves little. Each round builds a new
  // store, because the winner changes the job, and the loop ends at the first double success.
  for (int round = 0; round < 3000 && both == 0; ++round) {
    auto store = std::make_shared<TrainingStore>(
        std::make_shared<MemoryDocuments>(doc), [] { return std::int64_t{1000}; }, nullptr);
    // Atomic because the runner is called from the resuming thread while this thread owns the
    // counter.
    std::atomic<int> runs{0};
    TrainingServiceSeams seams;
    seams.clock = [] { return std::int64_t{1000}; };
    seams.run_job = [&](std::string, std::shared_ptr<std::atomic<bool>>) { ++runs; };
    auto service = std::make_shared<TrainingJobService>(store, seams);
    // Loading first keeps it out of the race: both threads meet a list that is already in memory.
    ASSERT_TRUE(store->ensure_loaded());
    const json::Array args{json::Value(job.view.id)};
    // Holds each thread until the other has arrived, so that neither call is over before the other
    // begins.
    std::latch go(2);
    std::expected<json::Value, std::string> resumed, deleted;
    std::thread resume([&] {
      go.arrive_and_wait();
      resumed = service->call("training:resume", args);
    });
    std::thread remove([&] {
      go.arrive_and_wait();
      deleted = service->call("training:deleteJob", args);
    });
    // Both results are written by the threads, so they are read only after the joins.
    resume.join();
    remove.join();
    if (resumed && deleted) ++both;
    if (resumed) {
      EXPECT_EQ(runs.load(), 1);
      EXPECT_TRUE(store->find(job.view.id).has_value());
    }
    // A winning delete must also leave the active slot free, or it would stay taken by a job that
    // is gone.
    if (deleted) {
      EXPECT_FALSE(store->find(job.view.id).has_value());
      EXPECT_FALSE(store->active_job().has_value());
    }
  }
  EXPECT_EQ(both, 0);
}

TEST(TrainingStore, RemovingTheActiveJobIsRefused) {
  TrainingJobRecord job;
  job.view.id = "tr-00000000000000bb";
  TrainingDocument doc;
  doc.jobs.push_back(job);
  doc.jobs.push_back(job);  // a repeated id goes with the first
  TrainingStore store(
      std::make_shared<MemoryDocuments>(doc), [] { return std::int64_t{1}; }, nullptr);
  ASSERT_TRUE(store.ensure_loaded());
  ASSERT_TRUE(store.claim_active(job.view.id));
  // Refused as a whole while the job is active: both entries with this id remain.
  EXPECT_FALSE(store.remove_job_unless_active(job.view.id));
  EXPECT_EQ(store.list_views().size(), 2u);
  // An unknown id answers true even while another job is active, since there is nothing left to
  // remove.
  EXPECT_TRUE(store.remove_job_unless_active("tr-00000000000000cc"));
  store.release_active(job.view.id);
  // One call takes out both entries, which is why the list ends up empty.
  EXPECT_TRUE(store.remove_job_unless_active(job.view.id));
  EXPECT_TRUE(store.list_views().empty());
}

}  // namespace
}  // namespace vorel::training

namespace vorel::training {
namespace {

namespace asio = boost::asio;

// A body that is not a JSON object leaves the answer's body empty but keeps the status. That is
// how the "not json" row below ends with the text for HTTP 409.
TrainingsAnswer answer_of(std::uint16_t status, std::string_view body) {
  TrainingsAnswer a;
  a.status = status;
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) a.body = parsed->as_object();
  return a;
}

TEST(CommunityReservation, AnswersByTable) {
  const std::string token48(48, 'k');
  // 46 units plus one astral character (two UTF-16 units): 48 in all.
  const std::string astral = std::string(46, 'k') + "\xF0\x9F\x8E\xB5";
  // version goes in as raw JSON, so a row can send a string, null or a fraction; an empty one
  // leaves the field out. An empty token means the valid one of 48 characters.
  auto ok = [&](std::string_view version, std::string_view token = {}) {
    std::string t = token.empty() ? token48 : std::string(token);
    std::string v = version.empty() ? "" : R"(,"version":)" + std::string(version);
    return R"({"ok":true,"trainingId":"tr-0123456789abcdef","claimToken":")" + t + "\"" + v + "}";
  };
  const std::string invalid(kInvalidReservationText);
  // A missing or null version becomes 1, the string "3" counts as 3, and -0 is written as 0. The
  // largest accepted value is 9007199254740991, or 2^53 - 1; one more, a fraction, a negative
  // number or other text makes the reservation invalid. The training id must be present, with its
  // hex digits in lower case.
  struct Case {
    // A 409 is an ordinary answer with available false, while the other failures are errors. Only
    // a real true in ok counts as success: with "true" or 1, a 200 is reported as failed.
    std::uint16_t status;
    std::string body;
    std::string result;  // the verb answer, or "error: " and the text
  } cases[] = {
      {200, ok("4"), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":4})"},
      {200, ok(""), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":1})"},
      {200, ok("null"), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":1})"},
      {200, ok("\"3\""), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":3})"},
      {200, ok("-0"), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":0})"},
      {200, ok("9007199254740991"), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":9007199254740991})"},
      {200, ok("9007199254740992"), "error: " + invalid},
      {200, ok("2.5"), "error: " + invalid},
      {200, ok("-1"), "error: " + invalid},
      {200, ok("\"x\""), "error: " + invalid},
      {200, ok("1", std::string(47, 'k')), "error: " + invalid},
      {200, ok("1", std::string(49, 'k')), "error: " + invalid},
      {200, ok("1", astral), R"({"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":1})"},
      {200, R"({"ok":true,"trainingId":"tr-0123456789ABCDEF","claimToken":")" + token48 + "\"}", "error: " + invalid},
      {200, R"({"ok":true,"claimToken":")" + token48 + "\"}", "error: " + invalid},
      {200, R"({"ok":"true","trainingId":"tr-0123456789abcdef"})", "error: reservation failed (HTTP 200)"},
      {200, R"({"ok":1})", "error: reservation failed (HTTP 200)"},
      {409, "not json", R"j({"available":false,"visibility":"community","message":"reservation failed (HTTP 409)"})j"},
      {409, R"({"ok":false,"error":"This name is already taken."})", R"({"available":false,"visibility":"community","message":"This name is already taken."})"},
      {409, R"({"ok":false,"error":null})", R"j({"available":false,"visibility":"community","message":"reservation failed (HTTP 409)"})j"},
      {500, R"({"ok":false,"error":"down for maintenance"})", "error: down for maintenance"},
      {503, R"({"error":7})", "error: 7"},
  };
  for (const Case& c : cases) {
    auto r = read_community_reservation(answer_of(c.status, c.body));
    const std::string got = r ? json::to_compact_string(r->answer) : "error: " + r.error();
    EXPECT_EQ(got, c.result) << c.status << " " << c.body;
    // A refused name is a value too but has no training id, so there is no claim to check.
    if (r && !r->training_id.empty()) {
      EXPECT_EQ(r->claim.visibility, contract::AdapterVisibility::Community);
      EXPECT_EQ(json::js_string_length(r->claim.claim_token), 48u);
    }
  }
}

TEST(CommunityReservation, VerbSendsTheRequestAndKeepsTheClaimForStart) {
  Fixture f;
  f.community = true;
  EXPECT_EQ(json::to_compact_string(*f.call("training:visibility", "[1]")), R"("community")");
  runtime::Runtime rt;
  std::vector<TrainingsCall> sent;
  std::string reply = R"({"ok":true,"trainingId":"tr-00000000000000aa","version":2,"claimToken":")" +
                      std::string(48, 'c') + "\"}";
  // Records each call and answers without a network. It reads reply by reference, so assigning
  // reply later changes what the next call gets.
  TrainingsRequester requester = [&](TrainingsCall call) -> asio::awaitable<std::expected<TrainingsAnswer, std::string>> {
    sent.push_back(call);
    co_return answer_of(200, reply);
  };
  auto reserve = [&](std::string_view args) {
    auto op = reserve_community_training_name(*f.service, requester, ReservationIdentity{"install-1", "1.2.3"},
                                              json::parse(args)->as_array());
    return *runtime::block_on(rt, std::move(op));
  };
  // Categories have to be a list of strings: leaving them out and mixing in a number are refused
  // alike. An empty list passes, as the next check shows by getting as far as the name rule.
  EXPECT_EQ(reserve(R"(["song"])").error(), "training categories is invalid");
  EXPECT_EQ(reserve(R"(["song",["groove",3]])").error(), "training categories is invalid");
  EXPECT_EQ(json::to_compact_string(*reserve(R"(["Song",[]])")),
            R"({"available":false,"visibility":"community","message":"Names use 3-40 characters: lowercase letters, digits, and hyphens, starting with a letter or digit."})");
  EXPECT_TRUE(sent.empty()) << "refused before any request";

  auto reserved = reserve(R"(["song",["groove","texture"]])");
  ASSERT_TRUE(reserved.has_value()) << reserved.error();
  EXPECT_EQ(json::to_compact_string(*reserved),
            R"({"available":true,"visibility":"community","trainingId":"tr-00000000000000aa","version":2})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "reserve.php");
  EXPECT_EQ(sent[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[0].body,
            R"({"name":"song","categories":["groove","texture"],"installId":"install-1","appVersion":"1.2.3","schemaVersion":1})");

  // The claim makes a community job that carries its token and ends with the upload.
  f.service->put_folder_selection("tok", FolderSelection{"/music", 4});
  // The same arguments would do for a private job. A community job also needs the upload
  // acknowledgement.
  EXPECT_EQ(f.call("training:start", Fixture::start_args("tr-00000000000000aa")).error(),
            "The training acknowledgements are required before anything runs.");
  std::string args = Fixture::start_args("tr-00000000000000aa");
  // The replaced text is 32 characters long: 26 for the quoted key, 1 for the colon and 5 for
  // false. The space after true is ignored by the parser.
  args.replace(args.find(R"("publicUploadAcknowledged":false)"), 32, R"("publicUploadAcknowledged":true )");
  auto started = f.call("training:start", args);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string job = started->as_object().find("id")->as_string();
  EXPECT_EQ(started->as_object().find("visibility")->as_string(), "community");
  // The token is kept on the stored record, beside the view, for use after the start.
  EXPECT_EQ(f.store->find(job)->claim_token, std::string(48, 'c'));
  EXPECT_EQ(f.store->find(job)->view.stages.back().name, contract::TrainingStageName::Pulldown);

  // A 200 without ok set to true is no reservation, so the caller gets the status text instead.
  reply = "{}";
  EXPECT_EQ(reserve(R"(["song",[]])").error(), "reservation failed (HTTP 200)");
  // A failure to reach the service is passed on with its own text unchanged.
  TrainingsRequester down = [](TrainingsCall) -> asio::awaitable<std::expected<TrainingsAnswer, std::string>> {
    co_return std::unexpected(std::string("the trainings service timed out"));
  };
  auto op = reserve_community_training_name(*f.service, down, {}, json::parse(R"(["x-y-z",[]])")->as_array());
  EXPECT_EQ(runtime::block_on(rt, std::move(op))->error(), "the trainings service timed out");
  f.community = false;
  EXPECT_EQ(json::to_compact_string(*f.call("training:visibility", "[]")), R"("private")");
}

TEST(TrainingsClient, UrlHeadersAndAnswerBodies) {
  EXPECT_EQ(trainings_url("https://x.test/v1/trainings", "status.php?id=tr-0123456789abcdef"),
            "https://x.test/v1/trainings/status.php?id=tr-0123456789abcdef");
  // The join adds its slash without looking at the base, so a base that ends in one gives two.
  EXPECT_EQ(trainings_url("https://x.test/v1/trainings/", "reserve.php"), "https://x.test/v1/trainings//reserve.php");
  TrainingsCall call;
  call.method = "POST";
  call.headers = {{"Content-Type", "application/json"}, {"X-Vorel-Claim", "AbC"}};
  call.body = "{}";
  auto request = trainings_http_request("u", call);
  EXPECT_EQ(request.method, storage::HttpMethod::POST);
  // Header names are put in lower case, but values keep theirs: "AbC" must arrive as it was given.
  EXPECT_EQ(request.headers, (storage::HeaderPairs{{"content-type", "application/json"}, {"x-vorel-claim", "AbC"}}));
  EXPECT_EQ(request.body, std::optional<std::string>("{}"));

  // A body that is an array, null, empty or HTML becomes an empty object, and the status is kept
  // so the caller can still report it. A UTF-8 byte order mark before the object is skipped.
  struct Case {
    std::uint16_t status;
    std::string body, parsed;
  } cases[] = {
      {200, "[1,2]", "{}"},
      {409, R"({"ok":false,"error":"x"})", R"({"ok":false,"error":"x"})"},
      {200, "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {200, "", "{}"},
      {200, "null", "{}"},
      {502, "<html>", "{}"},
  };
  for (const Case& c : cases) {
    storage::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    TrainingsAnswer a = trainings_answer_of(response);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::to_compact_string(json::Value(a.body)), c.parsed) << c.body;
  }

  // When official is false, the base address comes from the environment variable, and without it
  // there is no base at all.
  storage::EndpointSettings unofficial;
  unofficial.official = false;
  unofficial.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VOREL_TRAININGS_BASE") return "http://127.0.0.1:9/v1/trainings";
    return std::nullopt;
  };
  EXPECT_EQ(trainings_service_base(unofficial), std::optional<std::string>("http://127.0.0.1:9/v1/trainings"));
  unofficial.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(trainings_service_base(unofficial), std::nullopt);
  runtime::Runtime rt;
  // With no base configured the requester answers with an error instead of sending anything, so
  // this test can pass null as the first argument.
  auto requester = new_trainings_requester(nullptr, TrainingsClientSettings{unofficial});
  auto op = requester(TrainingsCall{});
  EXPECT_EQ(runtime::block_on(rt, std::move(op))->error(), "Community uploads are not available in this build.");
}

}  // namespace
}  // namespace vorel::training
