// Stem records, the job store, the stem set record and promotion, on real
// files in a temporary folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "vorel/contract/stem_records.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/stems/hooks.hpp"
#include "vorel/stems/promote.hpp"
#include "vorel/stems/set_record.hpp"
#include "vorel/stems/store.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vorel::json;
namespace st = vorel::stems;
namespace ct = vorel::contract;
// Waits for the coroutine and unwraps the outer result of block_on, so tests see just what the
// coroutine returned.
template <class T>
T run(vorel::runtime::Runtime& rt, boost::asio::awaitable<T> a) {
  return *vorel::runtime::block_on(rt, std::move(a));
}
using vorel::test_support::TempDir;

// Only for texts known to be JSON, since the result is dereferenced unchecked; where parsing
// itself is in question, call json::parse and assert on it.
json::Value parse(std::string_view t) { return *json::parse(t); }

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// the code under test opens it.
void write(const fs::path& p, std::string_view t) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << t;
}

// Has no closing brace, so job_with can append members. The decoding table also replaces parts of
// it by text search, so the spelling of "done", :5, and "progress":1 must stay as it is.
constexpr std::string_view kJob =
    R"({"id":"a1","trackId":"t1","providerId":"p","providerName":"P","providerVersion":"1",)"
    R"("backend":"auto","sourceSha256":"s","status":"done","progress":1,"createdAt":5,"updatedAt":6)";

// The extra text brings its own leading comma; an empty one gives the plain job.
std::string job_with(std::string_view extra) { return std::string(kJob) + std::string(extra) + "}"; }

// Ties each text to the enum's number. These texts end up in saved records, so a reordered enum or
// table has to fail here.
TEST(StemRoles, WrittenTexts) {
  const char* texts[] = {"stem.vocals", "stem.drums", "stem.bass", "stem.other", "stem.guitar", "stem.piano"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(st::stem_role_text(static_cast<st::StemRole>(i)), texts[i]);
}

// Unknown members and a null stage do not hinder decoding. A missing provider version, a status in
// capitals, a fractional time and a progress given as text each do.
TEST(StemJobRecord, DecodingTable) {
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {job_with(""), true},
      {job_with(R"(,"stage":null,"x":[1])"), true},
      {job_with(R"(,"notice":"")"), true},
      {R"({"id":"a","trackId":"t","providerId":"p","providerName":"P","backend":"auto","sourceSha256":"s","status":"done","progress":1,"createdAt":5,"updatedAt":6})",
       false},  // no providerVersion
      {std::string(kJob).replace(std::string(kJob).find("\"done\""), 6, "\"DONE\"") + "}", false},
      {std::string(kJob).replace(std::string(kJob).find(":5,"), 3, ":5.5,") + "}", false},
      {std::string(kJob).replace(std::string(kJob).find("\"progress\":1"), 12, "\"progress\":\"1\"") + "}",
       false},
  };
  for (const Row& r : rows) {
    auto job = ct::decode_stem_job(parse(r.text));
    EXPECT_EQ(job.has_value(), r.ok) << r.text;
  }
  // The two optional members behave differently: a null stage counts as absent and is not written
  // again, while an empty notice is kept and written.
  auto job = ct::decode_stem_job(parse(job_with(R"(,"stage":null,"notice":"")")));
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->view.stage);
  EXPECT_EQ(job->view.progress, 1.0);
  auto wire = json::to_compact_string(ct::serialize_stem_job_as_wire(*job));
  EXPECT_EQ(wire,
            R"({"id":"a1","trackId":"t1","providerId":"p","providerName":"P","providerVersion":"1",)"
            R"("backend":"auto","sourceSha256":"s","status":"done","progress":1,"createdAt":5,)"
            R"("updatedAt":6,"notice":""})");
}

// Each patch starts from the same settings. One that is no object, or names a backend in capitals,
// changes nothing. An empty or null provider clears the member, while a patch without it leaves it
// alone.
TEST(StemJobRecord, SettingsPatchTable) {
  struct Row {
    std::string patch;
    std::string want;  // page form after applying to {default "d", cpu}
  } rows[] = {
      {"{}", R"({"defaultProvider":"d","backend":"cpu"})"},
      {R"("cpu")", R"({"defaultProvider":"d","backend":"cpu"})"},
      {R"({"backend":"GPU"})", R"({"defaultProvider":"d","backend":"cpu"})"},
      {R"({"backend":"gpu"})", R"({"defaultProvider":"d","backend":"gpu"})"},
      {R"({"defaultProvider":""})", R"({"backend":"cpu"})"},
      {R"({"defaultProvider":null})", R"({"backend":"cpu"})"},
      {R"({"defaultProvider":"x"})", R"({"defaultProvider":"x","backend":"cpu"})"},
  };
  for (const Row& r : rows) {
    ct::StemSettings s{"d", json::StemBackend::Cpu};
    ct::apply_stem_settings_patch(s, ct::parse_stem_settings_patch(parse(r.patch)));
    EXPECT_EQ(json::to_compact_string(ct::write_stem_settings_page(s)), r.want) << r.patch;
  }
  // 127 ASCII characters then an astral one: cut before it.
  std::string text(127, 'a');
  // These four bytes are one character but two UTF-16 units. The text is then 127 + 2 = 129 units
  // long, over the limit, and the character goes as a whole; counted in characters it would be 128
  // and nothing would be cut.
  text += "\xF0\x9F\x98\x80";
  EXPECT_EQ(ct::json_string_clip_128(json::Value(text)), std::string(127, 'a'));
  EXPECT_EQ(ct::json_string_clip_128(json::Value(std::string(200, 'b'))), std::string(128, 'b'));
  // A value that is not a string gives an empty text, not an error.
  EXPECT_EQ(ct::json_string_clip_128(json::Value(3)), "");
  // Stored settings are read leniently: a backend in capitals and a provider of the wrong type
  // fall back to the defaults.
  auto lenient = parse(R"({"backend":"CPU","defaultProvider":7})");
  EXPECT_EQ(ct::read_stem_settings_wire(&lenient), ct::StemSettings{});
}

// path is built from dir, so dir must stay declared before it. The data folder does not exist at
// first, so a store that saves has to create it.
struct StoreTest : ::testing::Test {
  TempDir dir{"vorel-stem-store"};
  vorel::runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  fs::path path = dir.path() / "data" / "stem-jobs.json";

  // Needs the data folder to exist, since the iterator throws without it.
  std::vector<fs::path> set_aside() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("stem-jobs.json.corrupt-"))
        out.push_back(e.path());
    return out;
  }
};

// The three texts have a version other than 1, no JSON at all, and bytes that are not UTF-8. Each
// load still answers true with an empty list. The rounds share one path and may fall into the same
// second, so finding three files at the end also covers the numbered names.
TEST_F(StoreTest, UnreadableDocumentsAreSetAsideNeverReplaced) {
  for (std::string bad : {R"({"version":2,"jobs":[]})", "not json", "\xff\xfe"}) {
    write(path, bad);
    st::StemJobStore store(rt, path);
    EXPECT_EQ(run(rt, store.load()), true);
    EXPECT_TRUE(store.list_stored_stem_jobs().empty());
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(set_aside().size(), 3u);
}

// A file that cannot be read (a folder, or a link to itself: both bind for
// root too) answers its read error on every load and every change, changes
// nothing, and is read once it can be.
TEST_F(StoreTest, AFileItCannotReadRefusesChangesUntilReadable) {
  const struct {
    const char* what;
    // Runs after the data folder was removed, so it has to create the folder itself.
    std::function<void()> spoil;
    std::string error;
  } faults[] = {
      {"a folder", [&] { fs::create_directories(path); },
       "could not read stem-jobs.json: Is a directory"},
      {"a link loop",
       [&] {
         fs::create_directories(path.parent_path());
         fs::create_symlink(path.filename(), path);
       },
       "could not read stem-jobs.json: Too many levels of symbolic links"},
  };
  auto job = ct::decode_stem_job(parse(job_with("")));
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    // Both faults use the same fixture, so each round starts with nothing left from the one
    // before.
    fs::remove_all(path.parent_path());
    f.spoil();
    st::StemJobStore store(rt, path);
    // The second attempt shows that a failed load leaves the store unloaded: it reads again and
    // gives the same error instead of false.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(run(rt, store.load()).error(), f.error);
    // This and the next three calls are answered from the refusal check, with the stored read
    // error and not the fixed text for a store never loaded.
    EXPECT_EQ(run(rt, store.upsert_stored_stem_job(*job)).error(), f.error);
    EXPECT_EQ(run(rt, store.set_stem_settings(parse(R"({"backend":"cpu"})"))).error(), f.error);
    EXPECT_EQ(run(rt, store.drop_track_jobs("t1")).error(), f.error);
    EXPECT_EQ(run(rt, store.save_stem_store()).error(), f.error);
    EXPECT_TRUE(store.list_stored_stem_jobs().empty());
    // The fault must still be in place, neither replaced nor set aside. is_symlink looks at the
    // link itself, so it works on a loop that cannot be followed.
    EXPECT_TRUE(fs::is_symlink(path) || fs::is_directory(path));
    fs::remove(path);
    // The same store object recovers once the file can be read; no new one is needed.
    write(path, R"({"version":1,"settings":{"backend":"gpu"},"jobs":[)" + job_with("") + "]}");
    EXPECT_EQ(run(rt, store.load()), true);
    EXPECT_EQ(store.stored_stem_settings().backend, json::StemBackend::Gpu);
    EXPECT_EQ(store.list_stored_stem_jobs().size(), 1u);
    EXPECT_TRUE(run(rt, store.set_stem_settings(parse(R"({"backend":"cpu"})"))));
    // False means already loaded, so the earlier true came from the load that succeeded.
    EXPECT_EQ(run(rt, store.load()), false);
  }
}

// Follows one job through two saves to see where its members end up, then fills the list past its
// limit.
TEST_F(StoreTest, UnknownKeysKeepTheirPlaceAndTheListKeepsTwoHundred) {
  write(path, R"({"version":1,"settings":{"backend":"gpu"},"jobs":[)" +
                  job_with(R"(,"x":1,"notice":"n")") + "]}");
  st::StemJobStore store(rt, path);
  run(rt, store.load());
  auto job = store.list_stored_stem_jobs().at(0);
  // Clearing the notice and changing the status covers one member that has to go and one that has
  // to be overwritten.
  job.view.notice.reset();
  job.view.status = ct::StemJobStatus::Error;
  ASSERT_TRUE(run(rt, store.upsert_stored_stem_job(job)));
  auto doc = parse(read(path));
  const json::Object& o = doc.find("jobs")->as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& m : o.members()) keys.push_back(m.key);
  // In the document x stood just before notice. With notice gone x is last, which also shows that
  // the changed status was not appended behind it.
  EXPECT_EQ(keys.back(), "x");
  EXPECT_FALSE(o.contains("notice"));
  job.view.notice = "back";
  ASSERT_TRUE(run(rt, store.upsert_stored_stem_job(job)));
  doc = parse(read(path));
  // Once erased, a key has no old place to return to, so it comes back at the end, behind x.
  EXPECT_EQ(doc.find("jobs")->as_array().at(0).as_object().members().back().key, "notice");
  EXPECT_EQ(json::to_compact_string(*doc.find("settings")), R"({"backend":"gpu"})");
  // With a1 already stored this makes 1 + 201 = 202 jobs. The limit of 200 drops a1 and j0, so j1
  // is the first one left.
  for (int i = 0; i < 201; ++i) {
    job.view.id = "j" + std::to_string(i);
    (void)run(rt, store.upsert_stored_stem_job(job));
  }
  auto all = store.list_stored_stem_jobs();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().view.id, "j1");
}

// A settings change whose save fails is answered as failed and undone at
// once: the next successful save of anything must not write it.
TEST_F(StoreTest, ASettingsChangeIsKeptOnlyOnceSaved) {
  st::StemJobStore store(rt, path);
  run(rt, store.load());
  ASSERT_TRUE(run(rt, store.set_stem_settings(parse(R"({"backend":"gpu"})"))));
  // The exact text of the last good save, to compare with at the end.
  const std::string before = read(path);
  const fs::path blocker = path.string() + ".tmp";  // the save's temporary name, taken by a folder
  // A folder under that name makes the write fail for root too, whom file permissions would not
  // stop.
  fs::create_directory(blocker);
  auto failed =
      run(rt, store.set_stem_settings(parse(R"({"backend":"cpu","defaultProvider":"x"})")));
  EXPECT_FALSE(failed);
  // The failed patch changed both members, so this shows that the settings came back whole: no
  // provider, and gpu again.
  EXPECT_EQ(store.stored_stem_settings(), (ct::StemSettings{std::nullopt, json::StemBackend::Gpu}));
  fs::remove(blocker);
  ASSERT_TRUE(run(rt, store.save_stem_store()));
  EXPECT_EQ(read(path), before);
}

// files is raw JSON, and extra brings its own leading comma. An extra createdAt repeats the member
// and the last value counts, which is how the listing test turns 7 into 9.
std::string set_json(std::string_view id, std::string_view files, std::string_view extra = "") {
  return R"({"schema":1,"id":")" + std::string(id) + R"(","trackId":"t1","createdAt":7)" +
         std::string(extra) + R"(,"files":)" + std::string(files) + "}";
}

// Each row is checked against s1 and t1. Apart from the last, which is an array, a refused row
// breaks a single rule. The rows for schema 2 and track t2 also lack createdAt, which this check
// does not look at.
TEST(StemSetRecord, AcceptanceTable) {
  const std::string ok_files = R"([{"role":"stem.vocals","file":"vocals.wav"}])";
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {set_json("s1", ok_files), true},
      {set_json("s2", ok_files), false},
      {set_json("s1", "[]"), false},
      {set_json("s1", R"([{"role":"stem.Vocals","file":"vocals.wav"}])"), false},
      {set_json("s1", R"([{"role":"stem.vocals","file":"Vocals.wav"}])"), false},
      {set_json("s1", R"([{"role":"stem.vocals","file":".v.wav"}])"), false},
      {set_json("s1", R"([{"role":"stem.vocals","file":"a/v.wav"}])"), false},
      {set_json("s1", R"([{"role":"stem.vocals","file":"v.mp3"}])"), false},
      {std::string(R"({"schema":2,"id":"s1","trackId":"t1","files":)") + ok_files + "}", false},
      {std::string(R"({"schema":1,"id":"s1","trackId":"t2","files":)") + ok_files + "}", false},
      {R"([1,"s1","t1"])", false},
  };
  for (const Row& r : rows) EXPECT_EQ(st::check_stem_set_value(parse(r.text), "s1", "t1"), r.ok) << r.text;
  // A repeated member counts with its last value.
  auto twice = json::parse(R"({"schema":1,"id":"zz","id":"s1","trackId":"t1","files":)" + ok_files + "}");
  // Has to hold before the dereference below; a parser that refused repeated members would stop
  // the test here.
  ASSERT_TRUE(twice);
  EXPECT_TRUE(st::check_stem_set_value(*twice, "s1", "t1"));
}

// Puts the special cases into one record, looks at how each is written, then reads the record
// back.
TEST(StemSetRecord, NumbersAndOptionalMembers) {
  st::StemSetRecordV1 r;
  r.id = "s";
  r.compute_ms = 1200.0;
  // Has to be written as null, since JSON has no NaN.
  r.residual_db = std::nan("");
  st::StemFileRecord f;
  f.file = "v.wav";
  f.peaks.min = {-0.5};
  // The numbers come out as the texts A and minor, and the absent confidence as a null instead of
  // a missing member.
  f.measured.key = st::StemMeasuredKey{9, 1, std::nullopt};
  r.files.push_back(f);
  // Set but empty, so the written record must not have the member at all.
  r.notice = "";
  auto v = st::stem_set_record_to_value(r);
  EXPECT_EQ(json::to_compact_string(*v.find("computeMs")), "1200");
  EXPECT_TRUE(v.find("residualDb")->is_null());
  EXPECT_FALSE(v.find("notice"));
  const json::Value& file = v.find("files")->as_array()[0];
  EXPECT_EQ(json::to_compact_string(*file.find("measured")),
            R"({"key":{"pitchClass":"A","mode":"minor","confidence":null}})");
  EXPECT_EQ(json::to_compact_string(*file.find("peaks")), R"({"min":[-0.5],"max":[]})");
  // The value read here includes the null residual and the empty max list, so neither may count as
  // a wrong type.
  auto back = st::read_stem_set_value(v);
  ASSERT_TRUE(back);
  // Comparing the whole struct shows that both numbers survive the way through their texts and
  // back.
  EXPECT_EQ(back->files[0].measured, f.measured);
}

// The steps build on one another: each replaces something that an earlier one left behind, so
// their order matters.
TEST(StemSetRecord, ListingRefusesLinksAndOrdersNewestFirst) {
  TempDir dir("vorel-stem-sets");
  const fs::path track = dir.path() / "track";
  const std::string files = R"([{"role":"stem.vocals","file":"vocals.wav"}])";
  // Sets b and a share the time 7, so only the name can order them in the result.
  write(track / "stems" / "b" / "set.v1.json", set_json("b", files));
  write(track / "stems" / "a" / "set.v1.json", set_json("a", files));
  write(track / "stems" / "c" / "set.v1.json", set_json("c", files, R"(,"createdAt":9)"));
  // This record and the one in .staging match their folder names and would pass the check, so only
  // the form of the name keeps them out.
  write(track / "stems" / "has space" / "set.v1.json", set_json("has space", files));
  write(track / "stems" / ".staging" / "set.v1.json", set_json(".staging", files));
  // Only set a has its audio file, yet b and c are listed as well: the listing reads records and
  // does not look for the stems.
  write(track / "stems" / "a" / "vocals.wav", "RIFF");
  std::vector<std::string> ids;
  for (auto& s : st::load_stem_sets(track, "t1")) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(st::find_stem_set(track, "t1", "a", st::StemRole::Vocals));
  // The record of set a names vocals only, so a valid role that it lacks gives nothing.
  EXPECT_FALSE(st::find_stem_set(track, "t1", "a", st::StemRole::Piano));
  // A stem file, a set folder or `stems` replaced by a link.
  fs::rename(track / "stems" / "a" / "vocals.wav", dir.path() / "real.wav");
  // The audio is still reachable through the link, so the refusal can only come from the link
  // itself.
  fs::create_symlink(dir.path() / "real.wav", track / "stems" / "a" / "vocals.wav");
  EXPECT_FALSE(st::find_stem_set(track, "t1", "a", st::StemRole::Vocals));
  // Only a regular file is a stem: a pipe or a device node in its place is
  // none, so that no reader of the stem waits on it.
  fs::remove(track / "stems" / "a" / "vocals.wav");
  vorel::test_support::make_fifo(track / "stems" / "a" / "vocals.wav");
  // An open that waited for a writer would hang the test here.
  EXPECT_FALSE(st::find_stem_set(track, "t1", "a", st::StemRole::Vocals));
  fs::rename(track / "stems" / "b", dir.path() / "b");
  fs::create_directory_symlink(dir.path() / "b", track / "stems" / "b");
  ids.clear();
  for (auto& s : st::load_stem_sets(track, "t1")) ids.push_back(s.id);
  // Set a is still listed although its stem is now a pipe, because its record is unchanged. Set b
  // is gone because its folder is a link.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a"}));
  fs::rename(track / "stems", dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", track / "stems");
  EXPECT_TRUE(st::load_stem_sets(track, "t1").empty());
  // Removal through a linked `stems` never reaches the outside folder.
  EXPECT_FALSE(st::prepare_stem_staging(track, "job1"));
  EXPECT_FALSE(st::discard_stem_staging(track, std::nullopt));
  // This file was written at the start and moved out along with stems. Had the removal followed
  // the link, it would be gone.
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / ".staging" / "set.v1.json"));
}

// Measures each item as a 44.1 kHz stereo file of the track's length.
struct FakeHooks final : st::StemHostHooks {
  // Seconds reported for each file. Tests change it between promotions to cross the allowed
  // difference without real audio.
  double duration = 1.0;
  boost::asio::awaitable<std::vector<st::InstalledStemSeparator>> list_installed_stem_separators()
      override {
    co_return std::vector<st::InstalledStemSeparator>{};
  }
  std::shared_ptr<st::StemSeparatorClient> stem_separator_client_for(const std::string&) override {
    return nullptr;
  }
  boost::asio::awaitable<std::expected<std::optional<st::StemTrackAudio>, std::string>>
  stem_track_media_facts(std::string) override {
    co_return std::optional<st::StemTrackAudio>{};
  }
  boost::asio::awaitable<std::expected<st::StemWavFacts, std::string>> stem_read_wav_facts(
      fs::path) override {
    co_return st::StemWavFacts{};
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> stem_file_sha256(fs::path) override {
    co_return std::string();
  }
  boost::asio::awaitable<bool> stem_gpu_gate_open() override { co_return true; }
  boost::asio::awaitable<std::expected<std::vector<st::StemMeasurement>, std::string>>
  measure_stem_files(std::vector<st::StemMeasureItem> items) override {
    // One measurement for each item, in the order given; members not set below keep their
    // defaults.
    std::vector<st::StemMeasurement> out;
    for (auto& i : items) {
      st::StemMeasurement m;
      m.role = i.role;
      m.sample_rate_hz = 44100;
      m.channels = 2;
      m.duration_sec = duration;
      out.push_back(m);
    }
    co_return out;
  }
};

// Runs promotion against real staged files, while the hooks supply the measurements.
struct PromoteTest : ::testing::Test {
  TempDir dir{"vorel-stem-promote"};
  vorel::runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  fs::path track = dir.path() / "track";
  // Kept by the fixture as well as passed on, so a test can change the duration between two
  // promotions.
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();

  // One second at 44100 Hz agrees with what the fake hooks report by default, so a test states
  // only what it wants to differ.
  st::PromotionInput input(std::vector<std::pair<st::StemRole, std::string>> outs) {
    st::PromotionInput in;
    in.track_folder = track;
    in.track_id = "t1";
    in.job_id = "job1";
    in.model = "custom";
    in.track_duration_sec = 1.0;
    in.track_sample_rate_hz = 44100;
    for (auto& [role, file] : outs) in.outputs.push_back({role, file, 0, 0});
    return in;
  }
  // Has to be the folder that prepare_stem_staging creates for job1, since the tests put their
  // files straight into it.
  fs::path staging() { return track / "stems" / ".staging" / "job1"; }
  // ftruncate sets the length without writing data, so even the 512 MiB case takes next to no
  // space where sparse files are supported. A failed ASSERT leaves only this method, not the test
  // that called it.
  void sized(const std::string& name, std::uint64_t size) {
    int fd = ::open((staging() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // Folds success and failure into one text, so one comparison covers both.
  std::string promote(st::PromotionInput in) {
    auto r = run(rt, st::promote_staged_stems(rt, hooks, std::move(in)));
    return r ? "ok" : r.error();
  }
};

// The accepted sizes run from 45 to 536870912 bytes, which is 512 * 1024 * 1024. Each end is tried
// with the last accepted size and the first refused one.
TEST_F(PromoteTest, SizesOnSparseFiles) {
  for (auto [size, want] : std::vector<std::pair<std::uint64_t, std::string>>{
           {44, "stem file size is out of range"},
           {45, "ok"},
           {536870912, "ok"},
           {536870913, "stem file size is out of range"}}) {
    // An accepted size leaves a set folder named job1, and a second promotion to that id would be
    // refused, so each size starts with an empty track.
    fs::remove_all(track);
    fs::create_directories(track);
    ASSERT_TRUE(st::prepare_stem_staging(track, "job1"));
    sized("vocals.wav", size);
    EXPECT_EQ(promote(input({{st::StemRole::Vocals, "vocals.wav"}})), want) << size;
    // A refused promotion must not leave a set record behind.
    EXPECT_EQ(fs::exists(track / "stems" / "job1" / "set.v1.json"), want == "ok");
  }
}

// One staging folder goes through several refusals before a promotion succeeds, so each refusal
// has to leave the staged files in place for the next try.
TEST_F(PromoteTest, FolderChecksAndRecordOrder) {
  fs::create_directories(track);
  ASSERT_TRUE(st::prepare_stem_staging(track, "job1"));
  sized("vocals.wav", 100);
  sized("drums.wav", 100);
  write(staging() / "log.txt", "x");
  // The declared bass.wav is missing as well, but the undeclared file is what gets reported.
  EXPECT_EQ(promote(input({{st::StemRole::Vocals, "vocals.wav"}, {st::StemRole::Bass, "bass.wav"}})),
            "processor wrote an undeclared file");
  fs::remove(staging() / "log.txt");
  EXPECT_EQ(promote(input({{st::StemRole::Vocals, "vocals.wav"}, {st::StemRole::Drums, "drums.wav"},
                           {st::StemRole::Bass, "bass.wav"}})),
            "declared stem file is missing");
  // The link leads to a proper staged file and bass.wav still counts as missing.
  fs::create_symlink(staging() / "drums.wav", staging() / "bass.wav");
  EXPECT_EQ(promote(input({{st::StemRole::Vocals, "vocals.wav"}, {st::StemRole::Drums, "drums.wav"},
                           {st::StemRole::Bass, "bass.wav"}})),
            "declared stem file is missing");
  fs::remove(staging() / "bass.wav");
  // A pipe counts as missing too, and the promotion must answer without waiting for a writer.
  vorel::test_support::make_fifo(staging() / "bass.wav");
  EXPECT_EQ(promote(input({{st::StemRole::Vocals, "vocals.wav"},
                           {st::StemRole::Drums, "drums.wav"},
                           {st::StemRole::Bass, "bass.wav"}})),
            "declared stem file is missing");
  fs::remove(staging() / "bass.wav");
  // The track lasts 1.0 seconds, so 1.06 is off by 0.06 and refused, while 1.04 further down is
  // off by 0.04 and passes. The limit lies between the two.
  hooks->duration = 1.06;
  EXPECT_EQ(promote(input({{st::StemRole::Drums, "drums.wav"}, {st::StemRole::Vocals, "vocals.wav"}})),
            "stem duration differs from the track");
  hooks->duration = 1.04;
  EXPECT_EQ(promote(input({{st::StemRole::Drums, "drums.wav"}, {st::StemRole::Vocals, "vocals.wav"}})),
            "ok");
  auto record = parse(read(track / "stems" / "job1" / "set.v1.json"));
  // The input gave only the model name custom, and it appears as the label too.
  EXPECT_EQ(record.find("modelLabel")->as_string(), "custom");
  // Drums were declared first, yet vocals lead the record, so the declared order is not what
  // decides.
  EXPECT_EQ(record.find("files")->as_array()[0].find("role")->as_string(), "stem.vocals");
  // After a success nothing is left in staging, so the same job id can be prepared again below.
  EXPECT_FALSE(fs::exists(staging()));
  // A set folder of that id already there is never replaced.
  ASSERT_TRUE(st::prepare_stem_staging(track, "job1"));
  sized("vocals.wav", 100);
  EXPECT_NE(promote(input({{st::StemRole::Vocals, "vocals.wav"}})), "ok");
  // The refused set keeps its staging folder, with its record already written there.
  EXPECT_TRUE(fs::exists(staging() / "set.v1.json"));
  // Only the first promotion had a drums.wav, so finding it shows that the earlier set is still
  // there.
  EXPECT_TRUE(fs::exists(track / "stems" / "job1" / "drums.wav"));
  // The id becomes a folder name, so a slash or an empty text gives an error instead of a path.
  EXPECT_EQ(st::stem_staging_dir(track, "a/b").error(), "invalid stem job id");
  EXPECT_EQ(st::stem_staging_dir(track, "").error(), "invalid stem job id");
}

}  // namespace
