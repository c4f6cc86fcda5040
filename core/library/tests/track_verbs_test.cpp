// The folder, prompt, removal, detail, analysis and media verbs through
// their handlers, on a tracks folder with sox-made audio and a real analysis
// supervisor (whose worker can be held to keep a job running).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>

#include "library_support.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/detail.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/external_analysis.hpp"
#include "vorel/library/import.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/provenance.hpp"
#include "vorel/library/removal.hpp"
#include "vorel/library/verbs.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::library {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::make_wav;
using testing::read_file;
using testing::write_file;

// The two ids share their first ten characters, the part that FolderCreateRenameRemove compares as
// an id's time, and differ after that. Each also names the track's folder under root.
const std::string kTrackA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kTrackB = "01hf7yat00bbbbbbbbbbbbbbbb";

// The real analysis, optionally held until released or stopped.
struct HoldingWorker final : AnalysisWorker {
  InProcessAnalysisWorker real;
  // The test's thread sets this while the analysis may read it on another thread, hence the
  // atomic.
  std::atomic<bool> hold{false};
  std::promise<void> started;
  // Setting a promise twice throws, so this flag lets just the first held call report its start.
  std::atomic<bool> started_set{false};
  std::expected<media::AudioAnalysis, TrackAnalysisError> analyze(
      int fd, const std::atomic<bool>& stop) override {
    // While held, the call polls every 2 ms and leaves when hold is cleared or stop is set. In
    // both cases it goes on to the real analysis with the same stop flag, so a cancelled job ends
    // the way the real worker ends it.
    if (hold) {
      if (!started_set.exchange(true)) started.set_value();
      while (hold && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return real.analyze(fd, stop);
  }
};

// The fixture puts a service on a real folder and keeps its handlers by name. A test sends JSON
// text through call(), compares the reply text, and then looks at the disk through stored() or the
// file itself, so it checks both the answer and what was saved.
class TrackVerbs : public testing::LibraryTest {
 protected:
  std::shared_ptr<LibraryService> svc;
  std::map<std::string, server::VerbHandlerPtr> verbs;
  std::shared_ptr<HoldingWorker> worker = std::make_shared<HoldingWorker>();
  // The store's clock reads this member at each call, so a test sets it just before a verb to
  // choose the time that verb records.
  double now = 1700000000000.0;

  void SetUp() override {
    for (const std::string& id : {kTrackA, kTrackB}) {
      fs::create_directories(root / id);
      make_wav(root / id / "audio.wav");
    }
    const std::string a = (root / kTrackA / "audio.wav").string();
    const std::string b = (root / kTrackB / "audio.wav").string();
    // The records differ where the tests need it. A is tagged as imported and filed in f1; B is
    // newer, untagged and unfiled. Folder f2 lies inside f1, so removing f1 has a child to move.
    // The prompts include one starred, two used at the same time, and a useCount written as 2.0.
    write_file(
        library_json(),
        R"({"version":1,"tracks":[)"
        R"({"id":")" + kTrackA + R"(","createdAt":5,"updatedAt":5,"name":"A","prompt":"","filePath":")" + a +
            R"(","format":"wav","rating":0,"tags":["imported"],"folderId":"f1","durationSec":0.25},)"
            R"({"id":")" + kTrackB + R"(","createdAt":9,"updatedAt":9,"name":"B","prompt":"","filePath":")" +
            b + R"(","format":"wav","rating":0,"tags":[],"requestedDurationSec":30}],)"
            R"("folders":[{"id":"f1","name":"One","createdAt":1,"sortOrder":0},)"
            R"({"id":"f2","name":"Two","createdAt":2,"sortOrder":1,"parentId":"f1"}],)"
            R"("prompts":[)"
            R"({"id":"p1","text":"old","firstUsedAt":1,"lastUsedAt":10,"useCount":2.0,"starred":false},)"
            R"({"id":"p2","text":"star","firstUsedAt":1,"lastUsedAt":5,"useCount":1,"starred":true},)"
            R"({"id":"p3","text":"new","firstUsedAt":1,"lastUsedAt":20,"useCount":1,"starred":false},)"
            R"({"id":"p4","text":"tie","firstUsedAt":1,"lastUsedAt":20,"useCount":1,"starred":false}]})");
    auto store = new_library_store(
        rt, json_file_document_store(rt, library_json()), [this] { return now; },
        library_random_bytes);
    svc = new_library_service_with(root, std::move(store), bridge);
    // This supervisor takes the holdable worker, and is put in place before the handlers are built
    // from the service.
    svc->analysis = std::make_shared<AnalysisSupervisor>(rt, root, worker);
    for (auto& [name, handler] : library_verb_handlers(svc)) verbs[name] = handler;
  }

  // The supervisor is shut down and waited for while the service, the worker and the runtime still
  // exist.
  void TearDown() override { run(shutdown_analysis_supervisor(svc->analysis)); }

  // The reply as compact text, or "error: <text>".
  std::string call(const std::string& verb, const std::string& args) {
    // args is the verb's whole argument list as a JSON array, so "[]" means a call without
    // arguments.
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    server::CallContext ctx;
    ctx.channel = verb;
    // at() throws for a name that was not registered, so a misspelt verb cannot pass as an
    // ordinary error reply.
    auto r = run(verbs.at(verb)->call(std::move(ctx), parsed->as_array()));
    if (!r) return "error: " + r.error();
    return json::to_compact_string(*r);
  }
  std::future<std::string> call_later(const std::string& verb, const std::string& args) {
    // The launch policy matters: by default std::async may put the work off until get(), and two
    // calls would then never overlap. The strings are captured by value because the caller's
    // temporaries are gone before the thread is done.
    return std::async(std::launch::async, [this, verb, args] { return call(verb, args); });
  }
  // For replies that are examined member by member. An "error: ..." reply is not JSON, so it fails
  // here with its text shown.
  json::Value answer(const std::string& verb, const std::string& args) {
    const std::string text = call(verb, args);
    auto v = json::parse_ordered_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  // Reads the file and not the store's memory, so it shows what was really saved.
  TrackLibraryDocument stored() {
    auto doc = parse_library_document(read_file(library_json()));
    return std::move(**doc);
  }
};

TEST_F(TrackVerbs, AllEighteenRegisteredInTableOrder) {
  std::vector<std::string> names;
  // The list is asked for again because the verbs map sorts by name and has lost the table's
  // order.
  for (auto& [name, h] : library_verb_handlers(svc)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "library:list", "library:detail", "library:rename", "library:rate",
                       "library:folders", "library:folder-create", "library:folder-rename",
                       "library:folder-remove", "library:move-to-folder", "library:remove",
                       "library:prompts", "library:prompt-star", "library:prompt-remove",
                       "library:prompts-clear", "library:analysis", "library:media-observed",
                       "library:reveal", "library:dragOut"}));
}

TEST_F(TrackVerbs, FolderArgumentsAndRefusals) {
  // The rows also fix the order of the checks. A missing or numeric name is "invalid", a blank one
  // is "required". " one " is trimmed and compared without regard to case, so it clashes with
  // "One". For a rename the name is checked before the folder: "[]" complains about the name, and
  // [null,"X"] gets as far as the unknown folder.
  const struct {
    const char* verb;
    const char* args;
    const char* expected;
  } table[] = {
      {"library:folder-create", "[]", "error: name is invalid"},
      {"library:folder-create", "[7]", "error: name is invalid"},
      {"library:folder-create", "[\"   \"]", "error: folder name is required"},
      {"library:folder-create", "[\" one \"]", "error: a folder named \"one\" already exists"},
      {"library:folder-rename", "[]", "error: name is invalid"},
      {"library:folder-rename", "[null,\"X\"]", "error: unknown folder null"},
      {"library:folder-remove", "[]", "error: unknown folder null"},
      {"library:folder-remove", "[7]", "error: unknown folder 7"},
  };
  const std::string before = read_file(library_json());
  for (const auto& c : table) EXPECT_EQ(call(c.verb, c.args), c.expected) << c.verb << c.args;
  // Comparing the bytes shows that no refusal saved anything.
  EXPECT_EQ(read_file(library_json()), before);
}

TEST_F(TrackVerbs, FolderCreateRenameRemove) {
  // The stray argument 1 is ignored. The reply has its own member order: parentId follows id,
  // although the file has it last.
  EXPECT_EQ(call("library:folders", "[1]"),
            R"([{"id":"f1","name":"One","createdAt":1,"sortOrder":0},)"
            R"({"id":"f2","parentId":"f1","name":"Two","createdAt":2,"sortOrder":1}])");
  // The fraction tests the cut to whole numbers: 1700000000123.9 must become 1700000000123, where
  // rounding would give 124 at the end.
  now = 1700000000123.9;
  const json::Value made = answer("library:folder-create", "[\" Rock \"]");
  const std::string id = made.find("id")->as_string();
  // One clock reading is both the id's time and createdAt.
  EXPECT_EQ(id.substr(0, 10), new_library_id(now, "").substr(0, 10));
  EXPECT_EQ(made.find("createdAt")->to_double(), 1700000000123.0);
  EXPECT_EQ(made.find("name")->as_string(), "Rock");
  EXPECT_EQ(stored().folders.size(), 3u);

  // The same name, with spaces: answered, nothing written.
  const auto mtime = fs::last_write_time(library_json());
  const std::string text = read_file(library_json());
  EXPECT_NE(call("library:folder-rename", "[\"f1\",\"  One \"]").find(R"("name":"One")"),
            std::string::npos);
  EXPECT_EQ(read_file(library_json()), text);
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time can.
  EXPECT_EQ(fs::last_write_time(library_json()), mtime);
  EXPECT_NE(call("library:folder-rename", "[\"f1\",\"Uno\"]").find(R"("name":"Uno")"),
            std::string::npos);
  EXPECT_EQ(stored().folders[0].name, "Uno");

  // Removing f1: its sub-folder moves up, its track is unfiled and stamped.
  now = 1700000009000.0;
  // The reply is a snapshot of tracks and folders together, since removing a folder changes both.
  const json::Value snap = answer("library:folder-remove", "[\"f1\"]");
  const auto& tracks = snap.find("tracks")->as_array();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].find("id")->as_string(), kTrackB);  // newest first
  EXPECT_FALSE(tracks[1].find("folderId"));
  const auto& folders = snap.find("folders")->as_array();
  ASSERT_EQ(folders.size(), 2u);
  // The two left are f2 and Rock. The parent of f2 was f1, which lay at the top level, so f2 now
  // has no parentId at all.
  for (const auto& f : folders) EXPECT_FALSE(f.find("parentId"));
  const TrackLibraryDocument doc = stored();
  EXPECT_EQ(doc.folders.size(), 2u);
  // Losing its folder counts as a change to the track, so updatedAt moves from 5 to the current
  // clock.
  EXPECT_EQ(find_track(doc, kTrackA)->updated_at, now);
  EXPECT_FALSE(find_track(doc, kTrackA)->folder_id);
}

TEST_F(TrackVerbs, FailedSaveKeepsTheFolders) {
  // This loads the document first, so the failure provoked below belongs to the save and not to
  // the load.
  call("library:folders", "[]");
  // A non-empty directory in the place of the temporary file keeps the save from writing there.
  fs::create_directories(root / "library.json.tmp" / "x");
  EXPECT_TRUE(call("library:folder-create", "[\"New\"]").starts_with("error: "));
  // Still f1 and f2: the folder that could not be saved must not show up in later answers.
  EXPECT_EQ(answer("library:folders", "[]").as_array().size(), 2u);
}

TEST_F(TrackVerbs, Prompts) {
  // Starred prompts come first, then the most recently used. So p2 leads with a lastUsedAt of 5,
  // p3 and p4 tie at 20 and keep their stored order, and p1 follows with 10. firstUsedAt is left
  // out, and the stored 2.0 is printed as 2.
  EXPECT_EQ(call("library:prompts", "[]"),
            R"([{"id":"p2","text":"star","lastUsedAt":5,"useCount":1,"starred":true},)"
            R"({"id":"p3","text":"new","lastUsedAt":20,"useCount":1,"starred":false},)"
            R"({"id":"p4","text":"tie","lastUsedAt":20,"useCount":1,"starred":false},)"
            R"({"id":"p1","text":"old","lastUsedAt":10,"useCount":2,"starred":false}])");
  // Nothing is converted to a boolean: the string "true", a missing argument, 1 and null are all
  // refused.
  for (const char* bad : {"[\"p1\",\"true\"]", "[\"p1\"]", "[\"p1\",1]", "[\"p1\",null]"})
    EXPECT_EQ(call("library:prompt-star", bad), "error: starred is invalid") << bad;
  EXPECT_EQ(call("library:prompt-star", "[\"zz\",true]"), "error: unknown prompt zz");

  // Starring twice saves twice with equal answers.
  const std::string first = call("library:prompt-star", "[\"p1\",true]");
  EXPECT_EQ(first, R"({"id":"p1","text":"old","lastUsedAt":10,"useCount":2,"starred":true})");
  // With the file deleted, a save becomes visible: the prompt is already starred, yet the second
  // call must bring the file back. It works from the loaded document, so the answer stays the
  // same.
  fs::remove(library_json());
  EXPECT_EQ(call("library:prompt-star", "[\"p1\",true]"), first);
  EXPECT_TRUE(fs::exists(library_json()));

  // Removing an unknown id writes nothing.
  const auto mtime = fs::last_write_time(library_json());
  EXPECT_EQ(call("library:prompt-remove", "[\"zz\"]"), "null");
  EXPECT_EQ(fs::last_write_time(library_json()), mtime);
  EXPECT_EQ(call("library:prompt-remove", "[\"p3\"]"), "null");
  // p3 is gone; p1, p2 and p4 remain for the clearing below.
  EXPECT_EQ(stored().prompts.size(), 3u);

  EXPECT_EQ(call("library:prompts-clear", "[9]"), "1");  // p4; p1 and p2 are starred
  const std::string kept = read_file(library_json());
  // Nothing unstarred is left, so the count is 0 and the file keeps its bytes.
  EXPECT_EQ(call("library:prompts-clear", "[]"), "0");
  EXPECT_EQ(read_file(library_json()), kept);
  std::vector<std::string> ids;
  for (const PromptRecord& p : stored().prompts) ids.push_back(p.id);
  // This is the stored order. The star on p1 comes from the calls above, and clearing leaves
  // starred prompts alone.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(TrackVerbs, RemoveDeletesRecordAndFolder) {
  const std::string before = read_file(library_json());
  // A missing or unknown id is answered like a successful removal but must not touch the file.
  EXPECT_EQ(call("library:remove", "[]"), "null");
  EXPECT_EQ(call("library:remove", "[\"zz\"]"), "null");
  EXPECT_EQ(read_file(library_json()), before);

  EXPECT_EQ(call("library:remove", "[\"" + kTrackA + "\"]"), "null");
  EXPECT_FALSE(find_track(stored(), kTrackA));
  EXPECT_FALSE(fs::exists(root / kTrackA));
  // Removal goes through a staged folder, so the test checks that neither the track's own place
  // nor the staged one is left.
  EXPECT_FALSE(fs::exists(*deleting_folder_path(root, kTrackA)));
  // A repeated removal meets an id that is now unknown and gets the same null.
  EXPECT_EQ(call("library:remove", "[\"" + kTrackA + "\"]"), "null");

  // A track whose folder is gone loses its record; nothing is staged.
  fs::remove_all(root / kTrackB);
  EXPECT_EQ(call("library:remove", "[\"" + kTrackB + "\"]"), "null");
  EXPECT_TRUE(stored().tracks.empty());
}

TEST_F(TrackVerbs, RemovalTakesTheSiblingResultsAlong) {
  const fs::path ext = tmp / "external";
  fs::create_directories(ext / kTrackA / "r1");
  fs::create_directories(ext / kTrackB / "r1");
  // The results live outside the tracks folder, so the service must be given their place before a
  // removal can clear them.
  attach_external_analysis_store(*svc, ext);
  EXPECT_EQ(call("library:remove", "[\"" + kTrackA + "\"]"), "null");
  EXPECT_FALSE(fs::exists(ext / kTrackA));
  // Only the removed track's results may go; B has a result folder of the same name, r1.
  EXPECT_TRUE(fs::exists(ext / kTrackB / "r1"));
  // A failed deletion leaves them.
  fs::create_directories(*deleting_folder_path(root, kTrackB) / "x");
  EXPECT_EQ(call("library:remove", "[\"" + kTrackB + "\"]"), "error: track could not be deleted safely");
  EXPECT_TRUE(fs::exists(ext / kTrackB / "r1"));
}

// Each call has its own thread and either may come first, so the test asserts just what holds in
// both orders: two null replies, no record and no folder.
TEST_F(TrackVerbs, TwoRemovalsOfOneTrackBothSucceed) {
  auto first = call_later("library:remove", "[\"" + kTrackA + "\"]");
  auto second = call_later("library:remove", "[\"" + kTrackA + "\"]");
  EXPECT_EQ(first.get(), "null");
  EXPECT_EQ(second.get(), "null");
  EXPECT_FALSE(find_track(stored(), kTrackA));
  EXPECT_FALSE(fs::exists(root / kTrackA));
}

TEST_F(TrackVerbs, FailedStagingKeepsTheTrackAndReleasesItsMark) {
  // A non-empty folder in the staged place: the rename is refused.
  fs::create_directories(*deleting_folder_path(root, kTrackA) / "x");
  EXPECT_EQ(call("library:remove", "[\"" + kTrackA + "\"]"), "error: track could not be deleted safely");
  // Record and audio must survive together, as a record without its folder, or the reverse, would
  // be a half-done removal.
  EXPECT_TRUE(find_track(stored(), kTrackA));
  EXPECT_TRUE(fs::exists(root / kTrackA / "audio.wav"));
  // The track can be analysed again: the removal mark was released.
  EXPECT_NE(call("library:analysis", "[\"" + kTrackA + "\"]").find("\"peaks\""), std::string::npos);
}

TEST_F(TrackVerbs, RemovalCancelsAndAwaitsARunningAnalysis) {
  // hold is set before the analysis starts and is not cleared in this test. The worker can
  // therefore leave its wait only when stop is set, and the "cancelled" reply below shows that the
  // removal set it.
  worker->hold = true;
  auto analysis = call_later("library:analysis", "[\"" + kTrackA + "\"]");
  // Waiting here makes sure the job is already inside the worker, so the removal meets a running
  // analysis and not one still to start.
  worker->started.get_future().wait();
  auto removal = call_later("library:remove", "[\"" + kTrackA + "\"]");
  EXPECT_EQ(analysis.get(), "error: track analysis cancelled");
  EXPECT_EQ(removal.get(), "null");
  EXPECT_FALSE(fs::exists(root / kTrackA));
}

TEST_F(TrackVerbs, DetailAndAnalysis) {
  EXPECT_EQ(call("library:detail", "[]"), "error: unknown track null");
  EXPECT_EQ(call("library:analysis", "[]"), "error: unknown track null");

  // One argument: the analysis is included; the tag makes it "imported".
  const json::Value a = answer("library:detail", "[\"" + kTrackA + "\"]");
  EXPECT_EQ(a.find("provenance")->as_string(), "imported");
  EXPECT_EQ(a.find("track")->find("id")->as_string(), kTrackA);
  EXPECT_TRUE(a.find("analysis"));
  // Members that do not apply are left out of the reply, so the test asks whether they are present
  // and not whether they are null.
  EXPECT_FALSE(a.find("analysisError"));
  EXPECT_FALSE(a.find("generation"));
  EXPECT_FALSE(a.find("processorResults"));
  EXPECT_FALSE(a.find("processorJobs"));
  // The run also stores its result in the track's folder; the check on B below relies on that file
  // being absent.
  EXPECT_TRUE(fs::exists(root / kTrackA / "analysis.v1.json"));

  // A false second argument: no analysis run, nothing written.
  for (const char* off : {"0", "\"\"", "null", "false"}) {
    const json::Value b = answer("library:detail", "[\"" + kTrackB + "\"," + off + "]");
    EXPECT_EQ(b.find("provenance")->as_string(), "legacy") << off;
    EXPECT_FALSE(b.find("analysis")) << off;
    EXPECT_FALSE(b.find("analysisError")) << off;
  }
  EXPECT_FALSE(fs::exists(root / kTrackB / "analysis.v1.json"));
  // B can be analysed, so its missing analysis above came from the argument and not from its
  // audio.
  EXPECT_NE(call("library:analysis", "[\"" + kTrackB + "\"]").find("\"peaks\""), std::string::npos);

  // Audio gone from disk: the storage refusal.
  fs::remove(root / kTrackB / "audio.wav");
  // B was analysed a moment ago, but that does not help: the audio itself must still be there.
  EXPECT_EQ(call("library:detail", "[\"" + kTrackB + "\"]"),
            "error: track storage is unavailable or outside the library");
}

TEST_F(TrackVerbs, ProcessorReadsReachListAndDetail) {
  // The bridge went into the service in SetUp and is filled only now, so the verbs must read it
  // when they are called.
  bridge->detected[kTrackA] = *json::parse(R"({"bpm":128,"keyPitchClass":9,"keyMode":"minor"})");
  // Facts for an id that is not in the document must not add anything to the list.
  bridge->detected["01hf7yat00cccccccccccccccc"] = *json::parse(R"({"bpm":90})");  // no such track
  bridge->results[kTrackA] = json::parse(R"([{"capability":"bpm-detect","value":{"bpm":128}}])")->as_array();
  bridge->jobs[kTrackA] = json::parse(R"([{"id":"j1","status":"done"}])")->as_array();

  // library:list: only A carries `detected`, after the record's members and
  // before the level members.
  const std::string list = call("library:list", "[]");
  const std::string facts = R"("detected":{"bpm":128,"keyPitchClass":9,"keyMode":"minor"})";
  ASSERT_NE(list.find(facts), std::string::npos) << list;
  // The first and the last match are the same, so the member occurs exactly once.
  EXPECT_EQ(list.find("\"detected\""), list.rfind("\"detected\"")) << list;
  EXPECT_LT(list.find(kTrackB), list.find(kTrackA)) << "newest first";
  // B, created at 9, comes before A, created at 5. Facts that follow A's id therefore lie in A's
  // entry and cannot be B's.
  EXPECT_LT(list.find(kTrackA), list.find(facts));

  // library:detail: the two lists last, results before jobs; its track view
  // never carries `detected`.
  const std::string a = call("library:detail", "[\"" + kTrackA + "\",false]");
  const std::string tail = R"(,"processorResults":[{"capability":"bpm-detect","value":{"bpm":128}}],)"
                           R"("processorJobs":[{"id":"j1","status":"done"}]})";
  ASSERT_GE(a.size(), tail.size());
  EXPECT_EQ(a.substr(a.size() - tail.size()), tail) << a;
  EXPECT_EQ(a.find("detected"), std::string::npos) << a;

  const std::string b = call("library:detail", "[\"" + kTrackB + "\",false]");
  // The shared prefix covers both processorResults and processorJobs: empty lists are left out,
  // not sent as [].
  EXPECT_EQ(b.find("processor"), std::string::npos) << b;

  // The one-track edits answer the view with the facts, also when nothing
  // changed; B has none and gets no member.
  const std::string id = "\"" + kTrackA + "\"";
  // The rename and the move each appear twice with equal arguments. The second call changes
  // nothing and takes the path without an edit, whose answer must carry the facts too.
  for (const auto& [verb, args] : std::vector<std::pair<std::string, std::string>>{
           {"library:rename", "[" + id + ",\"Renamed\"]"},
           {"library:rename", "[" + id + ",\"Renamed\"]"},
           {"library:rate", "[" + id + ",1]"},
           {"library:move-to-folder", "[" + id + ",\"f2\"]"},
           {"library:move-to-folder", "[" + id + ",\"f2\"]"}}) {
    const std::string edited = call(verb, args);
    EXPECT_NE(edited.find(facts), std::string::npos) << verb << " " << args << ": " << edited;
  }
  EXPECT_EQ(call("library:rate", "[\"" + kTrackB + "\",1]").find("detected"), std::string::npos);
}

TEST_F(TrackVerbs, MediaObservedChecksAndNeverWrites) {
  const std::string before = read_file(library_json());
  const std::string id = "\"" + kTrackA + "\"";
  // The checks run in order: track, duration, seekable flag, range. A missing or non-object second
  // argument counts as a bad duration. A seekable report needs both ends, with the start not after
  // the end. With seekable false, even a null end is refused. The first accepted row reports 1
  // second for a track recorded as 0.25, so the two are not compared.
  const struct {
    std::string args;
    std::string expected;
  } table[] = {
      {"[\"zz\",{\"durationSec\":1,\"seekable\":false}]", "error: unknown track zz"},
      {"[" + id + "]", "error: browser media duration must be finite and positive"},
      {"[" + id + ",[1]]", "error: browser media duration must be finite and positive"},
      {"[" + id + ",{\"durationSec\":0,\"seekable\":false}]",
       "error: browser media duration must be finite and positive"},
      {"[" + id + ",{\"durationSec\":\"1\",\"seekable\":false}]",
       "error: browser media duration must be finite and positive"},
      {"[" + id + ",{\"durationSec\":1,\"seekable\":\"true\"}]",
       "error: browser seekable state must be boolean"},
      {"[" + id + ",{\"durationSec\":1,\"seekable\":true,\"seekableEndSec\":1}]",
       "error: browser seekable range is invalid"},
      {"[" + id + ",{\"durationSec\":1,\"seekable\":true,\"seekableStartSec\":5,\"seekableEndSec\":4}]",
       "error: browser seekable range is invalid"},
      {"[" + id + ",{\"durationSec\":1,\"seekable\":false,\"seekableEndSec\":null}]",
       "error: browser seekable range is invalid"},
      {"[" + id + ",{\"durationSec\":1,\"seekable\":false}]", "null"},
      {"[" + id + ",{\"durationSec\":0.25,\"seekable\":true,\"seekableStartSec\":0,\"seekableEndSec\":0.25}]",
       "null"},
  };
  for (const auto& c : table) EXPECT_EQ(call("library:media-observed", c.args), c.expected) << c.args;
  // Accepted reports are covered as well: they answer null and leave the file as it was.
  EXPECT_EQ(read_file(library_json()), before);
}

TEST_F(TrackVerbs, RevealAndDragOutOnTheVerbRoute) {
  const std::string native = "error: native_required: this call needs the desktop shell";
  EXPECT_EQ(call("library:reveal", "[\"zz\"]"), "error: unknown track zz");
  // The two verbs differ for an unknown track: reveal reports an error, while dragOut answers
  // null.
  EXPECT_EQ(call("library:dragOut", "[\"zz\"]"), "null");
  EXPECT_EQ(call("library:reveal", "[\"" + kTrackA + "\"]"), native);
  EXPECT_EQ(call("library:dragOut", "[\"" + kTrackA + "\"]"), native);
  // Before this, both calls got as far as the native refusal. With the audio gone the storage
  // refusal comes instead, so storage is checked first.
  fs::remove(root / kTrackA / "audio.wav");
  const std::string refused = "error: track storage is unavailable or outside the library";
  EXPECT_EQ(call("library:reveal", "[\"" + kTrackA + "\"]"), refused);
  EXPECT_EQ(call("library:dragOut", "[\"" + kTrackA + "\"]"), refused);
}

}  // namespace
}  // namespace vorel::library
