/*
 * Checks the gestures that Core asks a shell to perform, such as a file dialog or a relaunch. A
 * begin call checks the channel's arguments and either refuses or grants a ticket with a kind and
 * a spec; a complete call then hands in the ticket with the shell's report and does the remaining
 * work. The Channels fixture runs both ends over one ledger, which issues the tickets and lets
 * each be claimed once. Other tests call the parts directly: the report reader, the ledger's
 * clock, the exports and the proof files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "test_support.hpp"
#include "vorel/host/compatibility_proof.hpp"
#include "vorel/host/gesture_channels.hpp"
#include "vorel/host/gesture_report.hpp"
#include "vorel/host/plugin_host.hpp"
#include "vorel/json/json.hpp"
#include "vorel/processors/benchmark.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/gesture_frame.hpp"
#include "vorel/stems/set_record.hpp"

using namespace vorel;
using namespace vorel::host;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;
namespace gp = server::gesture_payload;
namespace fs = std::filesystem;

namespace {

// A text that does not parse is noted as a test failure and yields a null value, so the caller
// never dereferences an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// As the shell route reads a report: repeated members kept.
json::Value parse_report(std::string_view text) {
  // The reader can refuse a repeated member only if the parser lets both copies through; two rows
  // of the report table rely on this.
  auto v = json::parse(text, {.keep_duplicate_keys = true});
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Comparing as text makes the order of members part of what is checked.
std::string compact(const json::Value& v) {
  return json::to_compact_string(v);
}

// Channels over handles without services, as a Core early in its start or
// one without a library side.
struct Channels {
  // Declared first and so destroyed last, after the channels that work through a pointer to it.
  runtime::Runtime rt;
  TempDir dir;
  std::shared_ptr<server::GestureLedger> ledger = std::make_shared<server::GestureLedger>();
  std::shared_ptr<server::GestureChannels> channels;
  server::ShellSessionContext session;

  // Without a library, channels built on one answer that it is not wired. Without adapters, the
  // import dialog answers not_ported. The plugin host is needed only where a restart must wait for
  // installs.
  explicit Channels(bool with_library, std::shared_ptr<AdapterLibraryGestures> adapters = nullptr,
                    std::shared_ptr<PluginHost> plugins = nullptr) {
    CoreHandles core;
    // This points into the fixture itself, so the fixture has to stay where it was built.
    core.rt = &rt;
    core.default_data_dir = dir.path();
    core.data_dir = storage::DataDirConfig{dir.path(), std::nullopt};
    core.plugins = std::move(plugins);
    if (with_library) core.library = open_track_library(rt, dir.path());
    channels = make_core_gesture_channels(GestureWiring{core, std::move(adapters)});
    // The reset lists the kinds this shell can perform and returns the generation its tickets
    // belong to. A kind left out of the list would be refused when a ticket is issued.
    session = server::ShellSessionContext{
        ledger, ledger->reset({server::GestureKind::PickFolder, server::GestureKind::PickFile,
                               server::GestureKind::SaveFile, server::GestureKind::Confirm,
                               server::GestureKind::Reveal, server::GestureKind::Drag,
                               server::GestureKind::OpenUrl, server::GestureKind::Relaunch})};
  }
  // The in-process shell's way: a blocking wait from a plain thread.
  json::Value begin(const std::string& channel, std::string_view args) {
    // The arguments must be a JSON array, one element for each argument. If the operation could
    // not be run, the text returned matches none of the expected answers, so the comparison fails
    // visibly.
    auto r = runtime::block_on(
        rt, server::gesture_begin(session, channels, channel, parse(args).as_array()));
    return r ? *r : json::Value("block_on failed");
  }
  // Repeated members are not kept here, unlike in parse_report, so this path does not serve for
  // testing them.
  json::Value complete(const std::string& ticket, std::string_view report) {
    auto r = runtime::block_on(rt, server::gesture_complete(session, channels, ticket, parse(report)));
    return r ? *r : json::Value("block_on failed");
  }
};

// Stands for the adapter library and keeps the details of each import, so that a test can see both
// the merged details and whether an import happened at all.
class FakeAdapters final : public AdapterLibraryGestures {
 public:
  boost::asio::awaitable<std::expected<fs::path, std::string>> first_adapter_file(
      storage::DataDirConfig, std::string) override {
    co_return fs::path("/adapters/items/a/x.safetensors");
  }
  json::Value default_import_details() override { return parse(R"({"displayName":""})"); }
  // An empty result accepts the details. The check runs on the merged details, so a display name
  // is missing only if the defaults lack it too.
  std::optional<std::string> import_details_error(const json::Value& d) override {
    const json::Value* name = d.find("displayName");
    if (!name || !name->is_string()) return "invalid type for `displayName`";
    return std::nullopt;
  }
  boost::asio::awaitable<std::expected<json::Value, std::string>> import_with_acknowledgement(
      storage::DataDirConfig, fs::path picked, json::Value details) override {
    // Reached only after the details have passed the check, so the size of this list is the number
    // of imports let through.
    imported.push_back(details);
    co_return json::Value(json::Object{{"picked", picked.string()}, {"details", details}});
  }
  std::vector<json::Value> imported;
};

}  // namespace

// A report is either an object or an array holding outcome, paths, error and choice in that order.
// An array may stop early, but it needs at least the outcome and at most four elements. An object
// may carry an unknown member, though not the same one twice.
TEST(GestureReportReader, AcceptedAndRefusedForms) {
  struct Case {
    const char* report;
    bool readable;
    // Refused rows leave this at its default, since the outcome is compared only when a report was
    // read.
    GestureOutcome outcome = GestureOutcome::Done;
  };
  // The outcome is an exact lower-case word or an object with that single word set to null. The
  // choice must be written as a whole number that fits 32 unsigned bits: 4294967295 is read, while
  // 4294967296, -1, 1.0 and 1e0 are refused.
  const Case cases[] = {
      {R"({"outcome":"done"})", true},
      {R"({"outcome":{"done":null}})", true},
      {R"({"outcome":"cancelled","paths":null,"error":null,"choice":null})", true,
       GestureOutcome::Cancelled},
      {R"({"outcome":"done","extra":1})", true},
      {R"(["cancelled"])", true, GestureOutcome::Cancelled},
      {R"(["failed",null,"boom",3])", true, GestureOutcome::Failed},
      {R"(["done",["/a"],null,4294967295])", true},
      {R"([])", false},
      {R"({})", false},
      {R"(["done",null,null,null,null])", false},
      {R"({"outcome":"Done"})", false},
      {R"({"outcome":{"done":1}})", false},
      {R"({"outcome":{"done":null,"failed":null}})", false},
      {R"({"outcome":"done","paths":"/a"})", false},
      {R"({"outcome":"done","paths":[1]})", false},
      {R"({"outcome":"done","error":5})", false},
      {R"({"outcome":"done","choice":1.0})", false},
      {R"({"outcome":"done","choice":1e0})", false},
      {R"({"outcome":"done","choice":-1})", false},
      {R"({"outcome":"done","choice":4294967296})", false},
      {R"("done")", false},
      {R"(null)", false},
      {R"({"outcome":"failed","error":"x","outcome":"done"})", false},
      {R"({"outcome":"done","other":1,"other":2})", false},
  };
  for (const auto& c : cases) {
    auto r = read_gesture_report(parse_report(c.report));
    EXPECT_EQ(r.has_value(), c.readable) << c.report;
    // Both conditions are needed: a report read against expectation has already failed above, and
    // an unread one has no outcome to look at.
    if (r && c.readable) {
      EXPECT_EQ(r->outcome, c.outcome) << c.report;
    }
  }
  // All four positions are filled here, which ties each one to its field.
  auto full = read_gesture_report(parse(R"(["done",["/a","/b"],"e",7])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(full->error, "e");
  EXPECT_EQ(full->choice, 7u);
  auto empty = read_gesture_report(parse(R"({"outcome":"done","paths":[]})"));
  ASSERT_TRUE(empty && empty->paths);  // an empty list counts as present
  EXPECT_TRUE(empty->paths->empty());
}

TEST(GestureLedgerClock, LifetimesByKind) {
  // Static, so that the clock lambdas can read it without a capture; moving it forward ages the
  // tickets without any waiting.
  static server::GestureLedger::Clock::time_point now;
  struct Case {
    server::GestureKind kind;
    std::chrono::nanoseconds elapsed;
    const char* outcome;
  };
  using namespace std::chrono_literals;
  // The limit itself still counts as in time: a folder pick can be claimed at 600 s but not one
  // nanosecond later. A reveal lasts 30 s, and a confirmation outlives that.
  const Case cases[] = {
      {server::GestureKind::PickFolder, 600s, ""},
      {server::GestureKind::PickFolder, 600s + 1ns, "gesture_expired"},
      {server::GestureKind::Reveal, 30s, ""},
      {server::GestureKind::Reveal, 31s, "gesture_expired"},
      {server::GestureKind::Confirm, 31s, ""},
  };
  for (const auto& c : cases) {
    server::GestureLedger ledger;
    ledger.set_clock_for_test([] { return now; });
    // Each case sets the time before issuing, so what the case before added has no effect.
    now = server::GestureLedger::Clock::time_point(1h);
    auto gen = ledger.reset({c.kind});
    auto id = ledger.issue(gen, "x", gp::Acknowledge{}, c.kind).value();
    now += c.elapsed;
    auto claimed = ledger.claim(gen, id);
    // An empty string stands for a claim that succeeded.
    EXPECT_EQ(claimed ? std::string() : claimed.error().code, c.outcome);
  }
  // Spent, then expired: still spent. Purged by a later issue: unknown.
  server::GestureLedger ledger;
  ledger.set_clock_for_test([] { return now; });
  auto gen = ledger.reset({server::GestureKind::Reveal});
  auto a = ledger.issue(gen, "x", gp::Acknowledge{}, server::GestureKind::Reveal).value();
  auto b = ledger.issue(gen, "x", gp::Acknowledge{}, server::GestureKind::Reveal).value();
  // Only the first ticket is claimed while fresh; the second stays open so that the purge below
  // has an expired ticket to remove.
  ASSERT_TRUE(ledger.claim(gen, a));
  now += 31s;
  // At 31 s this ticket is both spent and past its limit, and being spent is what gets reported.
  EXPECT_EQ(ledger.claim(gen, a).error().code, "gesture_spent");
  // A successful issue clears expired tickets, so the second one is no longer known at all and
  // does not answer that it has expired.
  ASSERT_TRUE(ledger.issue(gen, "x", gp::Acknowledge{}, server::GestureKind::Reveal));
  EXPECT_EQ(ledger.claim(gen, b).error().code, "gesture_unknown");
  // An issue the shell cannot perform purges nothing.
  auto c = ledger.issue(gen, "x", gp::Acknowledge{}, server::GestureKind::Reveal).value();
  now += 31s;
  // The reset allowed only Reveal, so this issue is refused. The expired ticket is still there
  // afterwards and can say so.
  EXPECT_FALSE(ledger.issue(gen, "y", gp::Acknowledge{}, server::GestureKind::PickFolder));
  EXPECT_EQ(ledger.claim(gen, c).error().code, "gesture_expired");
}

// The same calls go to a Core without a library and to one with it. Without it, the channels that
// need it give one common refusal whatever their arguments are; with it, the answer comes from the
// channel's own lookup or missing service. None of these answers carries a ticket.
TEST(GestureBegin, SlotRefusalsInProcess) {
  Channels bare(false);
  Channels wired(true);
  const char* not_wired = R"({"ok":false,"error":"the library is not wired in this Core","code":"not_ported"})";
  struct Case {
    const char* channel;
    const char* args;
    const char* without_library;
    const char* with_library;
  };
  // Channel names are matched exactly, so "Library:reveal" is a bad request and not a missing
  // library. The last three rows do not depend on the library, and so expect the same text twice.
  const Case cases[] = {
      {"library:reveal", "[]", not_wired, R"({"ok":false,"error":"unknown track null"})"},
      {"library:dragOut", R"(["x"])", not_wired, R"({"ok":true,"data":null})"},
      {"stems:reveal", R"(["t","s","stem.vocals"])", not_wired,
       R"({"ok":false,"error":"stems are not initialized"})"},
      {"stems:export", R"(["t","s"])", not_wired,
       R"({"ok":false,"error":"stems are not initialized"})"},
      {"processors:export-benchmark", R"(["b"])", not_wired,
       R"({"ok":false,"error":"processor host is not initialized"})"},
      {"training:scanFolder", "[]", not_wired,
       R"({"ok":false,"error":"training is not initialized"})"},
      {"adapters:run-compatibility-proof", R"(["a"])", not_wired,
       R"({"ok":false,"error":"compatibility proofs are not initialized"})"},
      {"adapters:import-from-dialog", R"(["peft",null,true])",
       R"({"ok":false,"error":"adapters:import-from-dialog: Core's half of this gesture is not ported yet","code":"not_ported"})",
       R"({"ok":false,"error":"adapters:import-from-dialog: Core's half of this gesture is not ported yet","code":"not_ported"})"},
      {"Library:reveal", "[]",
       R"({"ok":false,"error":"Library:reveal is not a gesture channel","code":"bad_request"})",
       R"({"ok":false,"error":"Library:reveal is not a gesture channel","code":"bad_request"})"},
      {"update:install", "[]",
       R"({"ok":false,"error":"update:install: Core's half of this gesture is not ported yet","code":"not_ported"})",
       R"({"ok":false,"error":"update:install: Core's half of this gesture is not ported yet","code":"not_ported"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(bare.begin(c.channel, c.args)), c.without_library) << c.channel;
    EXPECT_EQ(compact(wired.begin(c.channel, c.args)), c.with_library) << c.channel;
  }
}

TEST(GestureBegin, RestartWaitsForPluginInstalls) {
  // Declared ahead of the plugin host that works on it, so it is destroyed after it.
  runtime::Runtime plugin_rt;
  auto library = LibraryWiring{};
  auto plugins = std::make_shared<PluginHost>(plugin_rt, std::weak_ptr<CoreHost>(), library,
                                              server::event_bus_new());
  Channels c(false, nullptr, plugins);
  // With nothing queued the restart is granted, which shows that the refusal further down comes
  // from the queued install alone.
  auto granted = c.begin("storage:restart-to-apply", "[]");
  EXPECT_EQ(compact(*granted.find("spec")), "{}");
  EXPECT_EQ(compact(*granted.find("kind")), R"("relaunch")");
  auto queued = plugins->queue()->enqueue(
      "p", "1", [](std::shared_ptr<plugins::InstallCancelToken> t)
                    -> boost::asio::awaitable<plugins::InstallResult> {
        // The install does nothing but wait for its cancel token, so it is sure to be pending when
        // the second restart is asked for.
        co_await t->wait();
        co_return std::unexpected(std::string("install cancelled"));
      });
  ASSERT_TRUE(queued);
  EXPECT_EQ(compact(c.begin("storage:restart-to-apply", "[]")),
            R"({"ok":false,"error":"Wait for queued plugin downloads to finish or cancel them before restarting."})");
  // Lets the waiting install end; nothing else would wake it.
  plugins->queue()->cancel("p");
}

// The fixture has adapters but no library, so this also shows that the import dialog needs only
// the former.
TEST(GestureBegin, ImportDialogSpecsAndAcknowledgement) {
  auto adapters = std::make_shared<FakeAdapters>();
  Channels c(false, adapters);
  struct Case {
    // A null spec in a row means that only the kind is compared.
    const char* args;
    const char* kind;  // empty: refused
    const char* spec;
  };
  const char* refused = R"({"ok":false,"error":"style disclosure must be acknowledged"})";
  // The third argument is judged as JavaScript judges truth: true, 1, a filled string and even an
  // empty array or object acknowledge the disclosure, while 0, an empty string, false, null and a
  // missing argument do not. The first argument picks the dialog: "peft" asks for a folder and
  // anything else for a file, with the filter present only for "safetensors".
  const Case cases[] = {
      {R"(["peft",{"displayName":"A"},true])", "pick-folder",
       R"({"title":"Choose PEFT adapter folder","button":"Import adapter","filters":[]})"},
      {R"(["safetensors",null,1])", "pick-file",
       R"({"title":"Choose Safetensors adapter","button":"Import adapter","filters":[{"name":"Safetensors","extensions":["safetensors"]}]})"},
      {R"([5,null,"x"])", "pick-file",
       R"({"title":"Choose Safetensors adapter","button":"Import adapter","filters":[]})"},
      {R"(["peft",null,[]])", "pick-folder", nullptr},
      {R"(["peft",null,{}])", "pick-folder", nullptr},
      {R"(["peft",null,0])", "", nullptr},
      {R"(["peft",null,""])", "", nullptr},
      {R"(["peft",null,false])", "", nullptr},
      {R"(["peft",null,null])", "", nullptr},
      {R"(["peft",null])", "", nullptr},
  };
  for (const auto& cs : cases) {
    auto got = c.begin("adapters:import-from-dialog", cs.args);
    // The first character is the terminator when the kind is empty, which marks a row that must be
    // refused.
    if (!*cs.kind) {
      EXPECT_EQ(compact(got), refused) << cs.args;
      continue;
    }
    // Stops the test before the lookups below would dereference a member that is not there.
    ASSERT_TRUE(got.find("kind")) << cs.args << compact(got);
    EXPECT_EQ(got.find("kind")->as_string(), cs.kind) << cs.args;
    if (cs.spec) {
      EXPECT_EQ(compact(*got.find("spec")), cs.spec) << cs.args;
    }
  }
  // Details merge: object over the defaults; null and arrays keep them; a
  // mistyped member imports nothing.
  struct Import {
    const char* details;
    const char* answer;
  };
  // The merge adds members the defaults do not know, such as x, and passes them on. A display name
  // of 5 replaces the default and then fails the type check.
  const Import imports[] = {
      {R"({"displayName":"Mine","x":1})",
       R"({"ok":true,"data":{"picked":"/p","details":{"displayName":"Mine","x":1}}})"},
      {"null", R"({"ok":true,"data":{"picked":"/p","details":{"displayName":""}}})"},
      {"[1,2]", R"({"ok":true,"data":{"picked":"/p","details":{"displayName":""}}})"},
      {R"({"displayName":5})", R"({"ok":false,"error":"invalid type for `displayName`"})"},
  };
  for (const auto& i : imports) {
    // A claimed ticket is spent, so each import begins a new gesture.
    std::string args = std::string(R"(["peft",)") + i.details + ",true]";
    auto id = c.begin("adapters:import-from-dialog", args).find("gestureId")->as_string();
    EXPECT_EQ(compact(c.complete(id, R"({"outcome":"done","paths":["/p"]})")), i.answer);
  }
  // Three of the four details reached the adapter library; the mistyped one stopped before it.
  EXPECT_EQ(adapters->imported.size(), 3u);
  auto id = c.begin("adapters:import-from-dialog", R"(["peft",null,true])").find("gestureId")->as_string();
  // Two paths do not make a single choice: the answer is a success without data, and the count of
  // imports stays at three.
  EXPECT_EQ(compact(c.complete(id, R"({"outcome":"done","paths":["/p","/q"]})")),
            R"({"ok":true,"data":null})");
  EXPECT_EQ(adapters->imported.size(), 3u);
}

TEST(GestureComplete, StageEntryRefusesRelativeAndNulPaths) {
  Channels c(true, std::make_shared<FakeAdapters>());
  // One payload for each gesture that goes through this entry, to show that the path check does
  // not depend on which one it is.
  const gp::FileGesturePayload payloads[] = {gp::ExportStems{"t", "s"}, gp::ExportBenchmark{"b"},
                                             gp::ImportAdapter{json::Value()}, gp::ScanFolder{}};
  // The handles are empty, so the refusal has to come from the path check and not from a service.
  auto wiring = std::make_shared<const GestureWiring>(GestureWiring{CoreHandles{}, nullptr});
  for (const auto& payload : payloads) {
    // The length is given because a string built from the bare literal would end at the NUL and
    // become the valid path "/a".
    for (std::string bad : {std::string("relative/x"), std::string("/a\0b", 4)}) {
      // A good path comes first, so a check that looked only at the first one would be caught.
      auto r = runtime::block_on(
          c.rt, gesture_complete_training(wiring, payload, {"/fine", bad}));
      ASSERT_TRUE(r);
      EXPECT_EQ(compact(*r),
                R"({"ok":false,"error":"a picked path must be absolute","code":"bad_request"})");
    }
  }
  // The storage choice refuses a NUL the same way, before any file work.
  auto id = c.begin("storage:choose-location", "[]").find("gestureId")->as_string();
  // Built as a value and handed to the ledger's completion directly, since the fixture's own
  // helper takes JSON text.
  json::Object report{{"outcome", "done"},
                      {"paths", json::Value(json::Array{json::Value(std::string("/a\0b", 4))})}};
  auto r = runtime::block_on(c.rt, server::gesture_complete(c.session, c.channels, id,
                                                           json::Value(std::move(report))));
  EXPECT_EQ(compact(*r),
            R"({"ok":false,"error":"a picked folder must be an absolute path","code":"bad_request"})");
  // The absent file shows that the refusal came before the choice was stored.
  EXPECT_FALSE(fs::exists(c.dir.path() / "storage-location.json"));
}

// The answer repeats the flag it was given; the first argument does not appear in it.
TEST(GestureComplete, FeedbackAnswersTheFlagForDoneAndCancelled) {
  for (bool attached : {true, false}) {
    EXPECT_EQ(compact(reply_feedback_open("bug", attached)),
              std::string(R"({"ok":true,"data":{"diagAttached":)") +
                  (attached ? "true" : "false") + "}}");
  }
}

namespace {

// A track folder with one stem set of three sox-made stems.
fs::path make_stems(const fs::path& root, const std::string& track_id, const std::string& set_id) {
  // Lays out what the export reads: the audio under stems and the set's name inside the track
  // folder, with the set record beside it. Returns the track folder, not the set folder.
  fs::path track = root / track_id;
  fs::create_directories(track / "stems" / set_id);
  stems::StemSetRecordV1 set;
  set.id = set_id;
  set.track_id = track_id;
  const std::pair<stems::StemRole, const char*> roles[] = {
      {stems::StemRole::Vocals, "vocals.wav"},
      {stems::StemRole::Drums, "drums.wav"},
      {stems::StemRole::Bass, "bass.wav"}};
  int freq = 220;
  for (const auto& [role, name] : roles) {
    // The frequency is raised before it is used, giving 330, 440 and 550 Hz. The files therefore
    // differ, and a stem copied under the wrong name would show.
    std::string cmd = "sox -n -r 8000 -c 1 -b 16 '" + (track / "stems" / set_id / name).string() +
                      "' synth 0.2 sine " + std::to_string(freq += 110);
    // An ASSERT cannot be used in a function that returns a value, so a failing sox is noted and
    // the work goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    stems::StemFileRecord f;
    f.role = role;
    f.file = name;
    set.files.push_back(f);
  }
  // The files are listed as vocals, drums, bass, and the missing-stem check later relies on that
  // order.
  write_file(track / "stems" / set_id / "set.v1.json", stems::stem_set_record_text(set));
  return track;
}

}  // namespace

TEST(GestureExports, StemsCopiedReplacedAndKeptOnAMissingStem) {
  TempDir dir;
  // The copies carry the first six characters of this identity, so the vocals end up as
  // Vocals-abcdef.wav.
  const std::string id = "abcdefghijklmnop";
  auto track = make_stems(dir.path(), id, "set1");
  fs::path dest = dir.path() / "out";
  fs::create_directories(dest);
  EXPECT_EQ(compact(export_stem_set(track, id, "set1", dest)), R"({"ok":true,"data":3})");
  // Each entry names the copy before the colon and its source after it.
  for (const char* pair : {"Vocals-abcdef.wav:vocals.wav", "Drums-abcdef.wav:drums.wav",
                           "Bass-abcdef.wav:bass.wav"}) {
    std::string p(pair);
    auto colon = p.find(':');
    std::string copy = read_file(dest / p.substr(0, colon));
    EXPECT_FALSE(copy.empty()) << p;
    // Compared as a plain truth so that a mismatch does not print the raw audio.
    EXPECT_TRUE(copy == read_file(track / "stems/set1" / p.substr(colon + 1))) << p;
  }
  // Again over the earlier copies, one of them a link: replaced, the link's
  // target untouched.
  write_file(dir.path() / "target", "keep");
  // The earlier copy has to go first, as a link cannot be created over an existing file.
  fs::remove(dest / "Drums-abcdef.wav");
  fs::create_symlink(dir.path() / "target", dest / "Drums-abcdef.wav");
  EXPECT_EQ(compact(export_stem_set(track, id, "set1", dest)), R"({"ok":true,"data":3})");
  EXPECT_FALSE(fs::is_symlink(dest / "Drums-abcdef.wav"));
  EXPECT_EQ(read_file(dir.path() / "target"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "Vocals-abcdef.wav").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once; it applies to the whole
  // process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The copies get the mode of an ordinary new file, for example 0644 under a mask of 022, and not
  // a narrower one from a temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(compact(export_stem_set(track, id, "nope", dest)),
            R"({"ok":false,"error":"stem set is unavailable"})");
  // The third stem gone: the two before it stay copied.
  fs::path other = dir.path() / "other";
  fs::create_directories(other);
  // Bass is the last stem in the record, so the failure comes after the other two have been
  // copied, and the call still answers with an error.
  fs::remove(track / "stems/set1/bass.wav");
  EXPECT_EQ(compact(export_stem_set(track, id, "set1", other)),
            R"({"ok":false,"error":"stem is unavailable"})");
  EXPECT_TRUE(fs::exists(other / "Vocals-abcdef.wav"));
  EXPECT_TRUE(fs::exists(other / "Drums-abcdef.wav"));
  EXPECT_FALSE(fs::exists(other / "Bass-abcdef.wav"));
  // A failed export must not leave temporary files in the folder the user picked.
  for (const auto& e : fs::directory_iterator(other)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST(GestureExports, BenchmarkWrittenAsTheWriterWritesIt) {
  TempDir dir;
  std::vector<json::Value> reports = {parse(R"({"id":"a","jobs":[],"results":[]})"),
                                      parse(R"({"id":"b","jobs":[{"x":1}],"results":[]})")};
  fs::path dest = dir.path() / "bench";  // no extension added
  EXPECT_EQ(compact(export_benchmark_report(reports, "b", dest, 1234)), R"({"ok":true,"data":true})");
  // The same time, 1234, goes into both texts, so they can be compared byte for byte.
  EXPECT_EQ(read_file(dest), processors::serialize_benchmark_export(reports[1], 1234));
  EXPECT_TRUE(read_file(dest).starts_with("{\n  \"schemaVersion\""));
  write_file(dir.path() / "target", "keep");
  fs::path link = dir.path() / "link.json";
  fs::create_symlink(dir.path() / "target", link);
  // The link itself is replaced by a regular write of the report, so the file it pointed to keeps
  // its text.
  EXPECT_EQ(compact(export_benchmark_report(reports, "a", link, 1)), R"({"ok":true,"data":true})");
  EXPECT_EQ(read_file(dir.path() / "target"), "keep");
  EXPECT_EQ(read_file(link), processors::serialize_benchmark_export(reports[0], 1));
  EXPECT_EQ(compact(export_benchmark_report(reports, "c", dest, 1)),
            R"({"ok":false,"error":"benchmark is unavailable"})");
  // The parent folder is not created; the answer is the system's own error text without the path.
  auto failed = export_benchmark_report(reports, "a", dir.path() / "missing" / "x.json", 1);
  EXPECT_EQ(compact(failed), R"({"ok":false,"error":"No such file or directory"})");
}

TEST(CompatibilityProofPaths, IdsAndTheDocument) {
  TempDir dir;
  // The identity has 36 characters made of hexadecimal digits in either case and a dash. The
  // second one is a character short, and the third has the right length but ends in a slash, which
  // could otherwise change the path.
  EXPECT_EQ(proof_audio_path("/r", "0123456789ABCDEFabcdef-0123456789abc").value(),
            fs::path("/r/engine-compatibility/0123456789ABCDEFabcdef-0123456789abc/audio/A.wav"));
  EXPECT_EQ(proof_audio_path("/r", "0123456789ABCDEFabcdef-0123456789ab").error(),
            "proof identity is invalid");
  EXPECT_EQ(compatibility_proof_dir("/r", "0123456789ABCDEFabcdef-0123456789ab/").error(),
            "proof identity is invalid");
  // Neither level of this folder exists yet, so the writer has to create both.
  fs::path folder = dir.path() / "a" / "b";
  ASSERT_TRUE(write_proof_document(folder, parse(R"({"proofId":"x","n":[1]})")));
  // The document is indented by two spaces, keeps the order of its members and ends without a line
  // break.
  EXPECT_EQ(read_file(folder / "proof.json"), "{\n  \"proofId\": \"x\",\n  \"n\": [\n    1\n  ]\n}");
}
