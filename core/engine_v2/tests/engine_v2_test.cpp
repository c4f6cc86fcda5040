/*
 * Tests the engine v2 pieces without running an engine: request checks, normalizing, recipes, the
 * job table, descriptor loading and the handling of staged output files. One descriptor literal
 * feeds the request and descriptor tests, so its limits reappear in the expected messages. The
 * file tests build real files and links in a temporary folder, because the rules they check depend
 * on how the system opens paths.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/engine_v2/driver.hpp"
#include "vorel/engine_v2/job_table.hpp"
#include "vorel/engine_v2/request.hpp"
#include "vorel/engine_v2/signed_descriptor.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

using namespace vorel;
using namespace vorel::engine_v2;
using json::Value;
namespace fs = std::filesystem;

namespace {

// Changing a value here breaks expectations below: durations run from 5 to 240, lyrics stop at 20
// bytes, bpm is the only common control, "fast" is the first profile, and the labels Width, Count
// and Mode open the control errors.
const char* kDescriptor = R"({"protocolVersion":2,"engineFamily":"e","models":[{"id":"m","revision":"r"}],
  "profiles":[{"id":"fast","label":"Fast","modelId":"m"},{"id":"slow","label":"Slow","modelId":"m"}],
  "phases":["render"],"operations":[{"id":"music.generate","inputs":[],
  "prompt":{"required":true,"maxBytes":100},"lyrics":{"dialect":"plain","maxBytes":20},
  "duration":{"minSec":5,"maxSec":240},"outputs":[{"role":"mix","maxCount":1}],
  "commonControls":["bpm"],"advancedControls":[
    {"kind":"number","id":"w","label":"Width","min":0,"max":1,"default":0},
    {"kind":"integer","id":"n","label":"Count","min":0,"max":9,"default":0},
    {"kind":"enum","id":"e","label":"Mode","values":["x","y"],"default":"x"}],
  "profileIds":["fast","slow"],"adapters":null,"seed":"uint32","cancellation":true}]})";

// Dereferences both results without a test, so the literal must stay valid JSON and a valid
// descriptor.
engine_api::EngineDescriptorV2 descriptor() {
  return *engine_api::validate_signed_descriptor(*json::parse(kDescriptor));
}

// Pins the exact message for each bad input, and with it the order of the checks. The two rows
// with steps and bpm swapped show that the first member in the text is the one reported.
TEST(RequestChecks, Table) {
  struct { const char* text; std::optional<std::string> want; } cases[] = {
      {R"({"prompt":"p","durationSec":30,"preset":"fast"})", std::nullopt},
      {R"([])", "prompt is required"},
      {R"("x")", "request must be an object"},
      {R"({"prompt":"\u3000\ufeff","durationSec":30,"preset":"fast"})", "prompt is required"},
      {R"({"prompt":"p","durationSec":0.999,"preset":"fast"})", "durationSec must be 1 through 3600"},
      {R"({"prompt":"p","durationSec":30})", "preset must be a short string"},
      {R"({"prompt":"p","durationSec":30,"preset":""})", "preset must be a resolved profile id"},
      {R"({"prompt":"p","durationSec":30,"preset":"_x"})", "preset must be a resolved profile id"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","seed":1.5})", "seed must be a uint32"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","seed":null})", "seed must be a uint32"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":null})", "config must be an object"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":[1]})", "config.0 is not a v2 engine control"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"steps":1,"bpm":"x"}})",
       "config.steps is not a v2 engine control"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"bpm":"x","steps":1}})", "config.bpm must be a number"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"advanced":{"a":null}}})",
       "config.advanced.a must be a boolean, number, or short string"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","lyrics":null})", "lyrics must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_request_for_v2(*json::parse(c.text)), c.want) << c.text;
}

// Follows one request through normalizing and on to a recipe. Its preset is unknown and it has one
// undeclared common control and one undeclared advanced value, so a single call covers the
// fallback and both silent drops.
TEST(Normalize, ProfilesSettingsSeedAndLyrics) {
  auto d = descriptor();
  auto read = [](const char* t) { return *contract::read_generate_request(*json::parse(t)); };
  auto n = normalize_v2_request(
      read(R"({"prompt":"p","durationSec":30,"preset":"nope","lyrics":"la","config":{"bpm":120,"keyscale":"C","advanced":{"w":0.5,"zz":1}}})"),
      d);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->preset, "fast");
  ASSERT_TRUE(n->config);
  EXPECT_EQ(n->config->bpm, 120.0);
  // The descriptor lists only bpm, so the key is dropped without an error.
  EXPECT_FALSE(n->config->keyscale);
  // Only w remains; zz is not declared.
  EXPECT_EQ(n->config->advanced->size(), 1u);
  // The request has no seed, so this one was drawn by normalize_v2_request.
  EXPECT_TRUE(n->seed);
  EXPECT_EQ(n->lyrics, "la");  // the lyrics claim keeps them
  // Each row breaks one rule and is otherwise valid, so the message can come only from that rule.
  struct { const char* text; const char* error; } bad[] = {
      {R"({"prompt":"p","durationSec":300,"preset":"fast"})", "this engine renders 5 through 240 seconds — adjust the length"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"advanced":{"w":2}}})", "Width: must be 0 through 1"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"advanced":{"n":2.5}}})", "Count: must be a whole number"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"advanced":{"e":"z"}}})", "Mode: must be one of x, y"},
      {R"({"prompt":"p","durationSec":30,"preset":"fast","config":{"adapter":"s"}})",
       "this engine does not support styles — clear the style and try again"},
  };
  for (const auto& b : bad) {
    auto r = normalize_v2_request(read(b.text), d);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
  }
  // The hash is a filler of 64 characters, the length that sha256_hex produces.
  RecipeContextV2 ctx{"tq.e", "1.0.0", std::string(64, 'a'), d};
  auto recipe = build_v2_recipe(*n, ctx);
  ASSERT_TRUE(recipe) << recipe.error();
  EXPECT_EQ(recipe->lyrics, "la");
  auto long_lyrics = *n;
  // One byte over the declared 20. normalize_v2_request does not measure lyrics, so the limit
  // shows up only when the recipe is checked.
  long_lyrics.lyrics = std::string(21, 'l');
  EXPECT_EQ(build_v2_recipe(long_lyrics, ctx).error(), "engine recipe rejected: recipe.lyrics: exceeds the declared limit");
}

// Covers the number cases together: 2.0 loses its fraction, 0.5 keeps it, -0.0 becomes 0, and 1e15
// is the first value left to the JSON writer. The key b stays ahead of a, which shows that members
// are not sorted.
TEST(EngineValueText, KeepsOrderAndDropsWholeFractions) {
  EXPECT_EQ(engine_value_text(*json::parse(R"({"b":[1,2.0,0.5],"a":"x","z":-0.0,"big":1e15})")),
            R"({"b":[1,2,0.5],"a":"x","z":0,"big":)" + json::to_compact_string(Value(1e15)) + "}");
}

// Walks one job through its whole life: refused second start, progress, cancel, stop, failure,
// retirement and eviction. The steps build on each other, so their order matters.
TEST(JobTable, OneActiveJobPrecedenceAndEviction) {
  int n = 0;
  JobClientSettings s = default_job_client_settings();
  // Counted ids differ on every call, which the table needs, and make failures easy to read.
  s.id_source = [&n] { return "job-" + std::to_string(n++); };
  EngineJobTable t(s);
  auto first = t.begin_job();
  ASSERT_TRUE(first);
  EXPECT_EQ(t.begin_job().error(), "the engine already has an active job");
  t.update_job_state(*first, contract::JobStatus::Synth, 0.4);
  // No progress is given, so the 0.4 from the call before must survive.
  t.update_job_state(*first, contract::JobStatus::Finishing, std::nullopt);
  EXPECT_EQ(t.job_state(*first)->progress, 0.4);
  // Fetched while the job is active; after finish_job the lookup would give nullptr.
  auto slot = t.find_active_slot(*first);
  t.mark_cancelled(*first);
  t.stop_active("engine_stopped", "stopped by the queue");
  // By now the slot holds both a cancel and a stop. The stop's code must win over the cancel and
  // over the timeout passed here.
  t.fail_job(*first, *slot, JobError{"timeout", "engine job timed out"});
  EXPECT_EQ(t.job_state(*first)->error->code, "engine_stopped");
  // Between its stored failure and its retirement a job is still listed
  // active; a stop then must neither claim it nor change its error.
  EXPECT_FALSE(t.stop_active("engine_exited", "the engine stopped"));
  EXPECT_EQ(t.job_state(*first)->error->code, "engine_stopped");
  EXPECT_TRUE(t.finish_job(*first));
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  // The job is already finished, so the wait finds the final state in its first snapshot and does
  // not suspend.
  auto waited = runtime::block_on(rt, t.wait_for_job(*first));
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->status, contract::JobStatus::Error);
  // With the first job these make 65 finished ones, one more than the table keeps, so the first is
  // evicted. Each must finish before the next can begin.
  for (int i = 0; i < 64; ++i) {
    auto id = t.begin_job();
    ASSERT_TRUE(id);
    t.finish_job(*id);
  }
  EXPECT_EQ(t.job_state(*first).error(), "unknown job " + *first);
  // The channel went together with the state, so the wait returns nothing at once instead of
  // hanging.
  EXPECT_FALSE(*runtime::block_on(rt, t.wait_for_job(*first)));
  EXPECT_FALSE(t.mark_cancelled("nope"));
  // The last job has been retired, so there is nothing to stop.
  EXPECT_FALSE(t.stop_active("a", "b"));
  std::weak_ptr<EngineJobTable> gone;
  EXPECT_FALSE(has_active_job(gone));
}

// Tests both sides of the size cap, then text that is not a single JSON value, then valid JSON
// that is not a valid descriptor.
TEST(SignedDescriptor, SizeCapJsonAndHash) {
  std::string text = kDescriptor;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto ok = parse_signed_descriptor(bytes);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->descriptor_hash.size(), 64u);
  // Padding with spaces reaches the cap exactly while the text stays valid JSON, so only the size
  // is under test; one more space must fail.
  bytes.resize(kDescriptorCap, ' ');
  EXPECT_TRUE(parse_signed_descriptor(bytes));
  bytes.push_back(' ');
  EXPECT_EQ(parse_signed_descriptor(bytes).error(), "signed engine descriptor exceeds the size cap");
  // A second value after the first makes the whole text invalid, even though each part would parse
  // alone.
  std::string two = text + " {}";
  EXPECT_EQ(parse_signed_descriptor(std::vector<std::uint8_t>(two.begin(), two.end())).error(),
            "signed engine descriptor is not valid JSON");
  std::string bad = R"({"protocolVersion":3})";
  // Only the start of the message is compared, so the validator's wording for the field can
  // change.
  EXPECT_EQ(parse_signed_descriptor(std::vector<std::uint8_t>(bad.begin(), bad.end())).error().rfind(
                "signed engine descriptor rejected: descriptor.", 0),
            0u);
}

// The calls share one cache and one key, and the order matters: the two failures leave the cache
// empty, so the third call really reads the file.
TEST(SignedDescriptor, AssetStaysBeneathItsVersionFolder) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "v");
  // This file exists and is valid, so the refusal below comes from its place and not from its
  // content.
  std::ofstream(dir.path() / "outside.json") << kDescriptor;
  std::ofstream(dir.path() / "v" / "engine.json") << kDescriptor;
  plugins::PluginManifest m;
  m.engine.emplace();
  SignedDescriptorCache cache;
  m.engine->descriptor_asset = "../outside.json";
  EXPECT_EQ(load_signed_descriptor(cache, "tq.e", "1", m, dir.path() / "v").error(),
            "tq.e descriptor asset leaves its version folder");
  m.engine->descriptor_asset = "";
  EXPECT_EQ(load_signed_descriptor(cache, "tq.e", "1", m, dir.path() / "v").error(),
            "tq.e has no v2 engine descriptor asset");
  m.engine->descriptor_asset = "engine.json";
  ASSERT_TRUE(load_signed_descriptor(cache, "tq.e", "1", m, dir.path() / "v"));
  fs::remove(dir.path() / "v" / "engine.json");
  // The file is gone, so success here proves that the cache answered.
  EXPECT_TRUE(load_signed_descriptor(cache, "tq.e", "1", m, dir.path() / "v"));  // cached
}

// Checks that an output is judged by what was really opened: its size, its kind and whether its
// path stays inside the staging folder.
TEST(StagedOutputs, CheckedOnTheOpenFile) {
  test_support::TempDir dir;
  const fs::path staging = dir.path() / "s";
  fs::create_directories(staging / "d");
  auto sparse = [&](const char* name, std::uint64_t size) {
    int fd = ::open((staging / name).c_str(), O_CREAT | O_WRONLY, 0600);
    // Extending an empty file gives it the wanted size without writing the data, which keeps files
    // at the size cap cheap.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  sparse("exact.wav", kOutputCap);
  // One byte over the cap; the file at exactly the cap must still open.
  sparse("over.wav", kOutputCap + 1);
  // The link points to a good file in the same folder and is refused all the same, because the
  // output itself must be an ordinary file.
  fs::create_symlink("exact.wav", staging / "link.wav");
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "x.wav") << "x";
  // Here the last part of the path is an ordinary file, but a linked folder on the way leads
  // outside the staging folder, which gives the other message.
  fs::create_directory_symlink(dir.path() / "out", staging / "sub");
  auto fd = open_staged_output(staging, "exact.wav");
  ASSERT_TRUE(fd);
  ::close(*fd);
  struct { const char* path; const char* code; const char* message; } bad[] = {
      {"over.wav", "output_too_large", "engine output exceeds the size cap"},
      {"link.wav", "output_escaped", "engine output is not an ordinary file"},
      {"d", "output_escaped", "engine output is not an ordinary file"},
      {"sub/x.wav", "output_escaped", "engine output escaped its staging directory"},
  };
  for (const auto& b : bad) {
    auto r = open_staged_output(staging, b.path);
    ASSERT_FALSE(r) << b.path;
    EXPECT_EQ(r.error().code, b.code) << b.path;
    EXPECT_EQ(r.error().message, b.message) << b.path;
  }
}

// Clearing removes job folders and stray files alike but leaves the probe folder.
TEST(StagingRoot, ClearKeepsProbeFolders) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "engine-actions-probe-1");
  fs::create_directories(dir.path() / "job-1" / "x");
  std::ofstream(dir.path() / "stray") << "x";
  auto cleared = clear_staging_root(dir.path(), {});
  // Counts top-level entries: job-1 and stray. The folder x inside job-1 goes with its parent and
  // is not counted.
  EXPECT_EQ(cleared.removed.size(), 2u);
  EXPECT_TRUE(fs::exists(dir.path() / "engine-actions-probe-1"));
  EXPECT_FALSE(fs::exists(dir.path() / "job-1"));
}

}  // namespace
