// Generated takes entering the library: the import, the generation record
// (shape check, recipe sanitizer, build, read-back, analysis summary), the
// engine evidence checks and the prompt memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "library_support.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/ordered_json.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/library/detail.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/generation_record.hpp"
#include "vorel/library/import.hpp"
#include "vorel/library/prompts.hpp"
#include "vorel/library/provenance.hpp"
#include "vorel/library/views.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/media/wav_json.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::make_wav;
using testing::read_file;
using testing::write_file;

// Checks records first as plain values, then through a real service on a temporary folder. The
// pure tests parse one valid record, change one part and ask for a verdict. The fixture tests
// import a take made by sox, which creates the track folder and its entry in library.json; only
// then can evidence be turned into generation.json beside the audio, and only then can a summary
// be added to it. Results are mostly read back from disk, so they show what was saved. Several
// tests damage files on purpose, and the order of their steps matters.
Value ordered(std::string_view text) {
  auto v = json::parse_ordered_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// n counts copies, not bytes: 8192 copies of a four-byte character are 32,768 bytes but 16,384
// UTF-16 units.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A valid record for the edits of the table below.
const char* kValidRecord = R"({"schema":1,"jobId":"j1",
 "request":{"prompt":"p","durationSec":30,"preset":"fast","lyrics":"","seed":5,"config":{"bpm":120}},
 "startedAt":1000,"finishedAt":2000,"engine":{"pluginId":"e","pluginVersion":null},
 "phases":[{"phase":"lm","startedAt":10,"finishedAt":25,"durationMs":15}],
 "trace":[{"at":1,"event":"started"}],"resolvedRecipes":[{"caption":"c","bpm":120}],
 "result":{"status":"done","trackId":"t","format":"wav"},
 "output":{"codec":"wav","sizeBytes":2000044,"audio":{"containerBytes":2000044}}})";

// Goes under output.analysis, either whole or with one member replaced, so a refusal points at
// that member.
const char* kSummary =
    R"({"sourceSha256":"","peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,)"
    R"("audible":{"classification":"audible","leadingSilenceSec":0,"trailingSilenceSec":0}})";

// Limits are tested in pairs, the last accepted value beside the first refused one, so a bound
// that moves by one fails a named row.
TEST(GenerationRecordShape, TableOfEdits) {
  struct Case {
    const char* what;
    std::function<void(Value&)> edit;
    bool valid;
  };
  // Walks to the parent of the last key and sets that key, replacing a value already there. Each
  // earlier key must exist, as the pointer found is used unchecked. The returned function holds
  // its own copies of path and value, because it runs after this call has ended.
  auto set = [](std::vector<std::string> path, Value v) {
    return [path, v](Value& r) {
      Value* at = &r;
      for (std::size_t i = 0; i + 1 < path.size(); ++i) at = at->find(path[i]);
      at->as_object().insert(path.back(), v);
    };
  };
  // Same walk as set, but it removes the last key, which tells an absent member from a null one:
  // lyrics may be absent but not null.
  auto erase = [](std::vector<std::string> path) {
    return [path](Value& r) {
      Value* at = &r;
      for (std::size_t i = 0; i + 1 < path.size(); ++i) at = at->find(path[i]);
      at->as_object().erase(path.back());
    };
  };
  auto events = [](std::size_t n) {
    json::Array a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(ordered(R"({"at":1,"event":"started"})"));
    return Value(std::move(a));
  };
  // Empty objects are accepted as recipes here, so only their number can decide these rows.
  auto recipes = [](std::size_t n) {
    json::Array a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(Value(json::Object{}));
    return Value(std::move(a));
  };
  // Two UTF-16 units per character: 8193 of them make 16,386 units, two over the prompt's limit,
  // and 8192 land exactly on it.
  const std::string astral_16386 = repeat("\xF0\x9F\x8E\xB5", 8193);
  const std::string astral_16384 = repeat("\xF0\x9F\x8E\xB5", 8192);
  // Some rows test agreement between members: a phase's durationMs must equal its end minus its
  // start exactly (25 - 10 = 15, so 15.0000001 fails), and sizeBytes must equal the audio's
  // containerBytes. Text limits differ by key: a recipe caption of 20,000 is refused while
  // audio_codes of 131,072 pass.
  const std::vector<Case> cases = {
      {"as built", [](Value&) {}, true},
      {"schema 2", set({"schema"}, Value(2.0)), false},
      {"no schema", erase({"schema"}), false},
      {"start after end", set({"finishedAt"}, Value(999.0)), false},
      {"start equals end", set({"finishedAt"}, Value(1000.0)), true},
      {"durationMs off", set({"phases"}, ordered(R"([{"phase":"lm","startedAt":10,"finishedAt":25,"durationMs":15.0000001}])")), false},
      {"200 phases need no limit", [](Value& r) {
         // Phases of zero length still satisfy the rule that the duration is end minus start.
         json::Array a(200, ordered(R"({"phase":"synth","startedAt":0,"finishedAt":0,"durationMs":0})"));
         r.as_object().insert("phases", Value(std::move(a)));
       }, true},
      {"48 events", set({"trace"}, events(48)), true},
      {"49 events", set({"trace"}, events(49)), false},
      {"event phase null", set({"trace"}, ordered(R"([{"at":1,"event":"started","phase":null}])")), false},
      {"4 recipes", set({"resolvedRecipes"}, recipes(4)), true},
      {"5 recipes", set({"resolvedRecipes"}, recipes(5)), false},
      {"no recipes", set({"resolvedRecipes"}, recipes(0)), true},
      {"recipe key outside", set({"resolvedRecipes"}, ordered(R"([{"tempo":1}])")), false},
      {"recipe null", set({"resolvedRecipes"}, ordered(R"([{"bpm":null}])")), false},
      {"audio_codes 131072", set({"resolvedRecipes"}, Value(json::Array{Value(json::Object{{"audio_codes", Value(repeat("a", 131072))}})})), true},
      {"caption 20000", set({"resolvedRecipes"}, Value(json::Array{Value(json::Object{{"caption", Value(repeat("a", 20000))}})})), false},
      {"prompt 16384", set({"request", "prompt"}, Value(repeat("a", 16384))), true},
      {"prompt 16385", set({"request", "prompt"}, Value(repeat("a", 16385))), false},
      {"prompt 8192 astral", set({"request", "prompt"}, Value(astral_16384)), true},
      {"prompt 8193 astral", set({"request", "prompt"}, Value(astral_16386)), false},
      {"lyrics 32768", set({"request", "lyrics"}, Value(repeat("a", 32768))), true},
      {"lyrics 32769", set({"request", "lyrics"}, Value(repeat("a", 32769))), false},
      {"lyrics null", set({"request", "lyrics"}, Value()), false},
      {"lyrics absent", erase({"request", "lyrics"}), true},
      {"config null member", set({"request", "config", "bpm"}, Value()), false},
      {"no preset", erase({"request", "preset"}), false},
      {"no pluginVersion", erase({"engine", "pluginVersion"}), false},
      {"size differs", set({"output", "sizeBytes"}, Value(2000045.0)), false},
      {"format upper case", set({"result", "format"}, Value("WAV")), false},
      {"extra member", set({"more"}, Value(1.0)), true},
      {"summary", set({"output", "analysis"}, ordered(kSummary)), true},
      {"summary null", set({"output", "analysis"}, Value()), false},
      {"sha upper case", [&](Value& r) {
         Value s = ordered(kSummary);
         s.as_object().insert("sourceSha256", Value(repeat("A", 64)));
         r.find("output")->as_object().insert("analysis", s);
       }, false},
      {"sha false", [&](Value& r) {
         // A digest that is not a string passes this check, though a string in the wrong form does
         // not.
         Value s = ordered(kSummary);
         s.as_object().insert("sourceSha256", Value(false));
         r.find("output")->as_object().insert("analysis", s);
       }, true},
      {"clipped 3.5", [&](Value& r) {
         // The clipped count must be a whole number and, in the next row, not below zero.
         Value s = ordered(kSummary);
         s.as_object().insert("clippedSamples", Value(3.5));
         r.find("output")->as_object().insert("analysis", s);
       }, false},
      {"clipped -1", [&](Value& r) {
         Value s = ordered(kSummary);
         s.as_object().insert("clippedSamples", Value(-1.0));
         r.find("output")->as_object().insert("analysis", s);
       }, false},
  };
  for (const Case& c : cases) {
    // Parsed afresh for each row, so one edit cannot leak into the next.
    Value r = ordered(kValidRecord);
    c.edit(r);
    EXPECT_EQ(is_valid_generation_record_v1(r), c.valid) << c.what;
  }
}

// The valid record with complete audio facts, as the typed reader wants.
Value typed_ready_record() {
  // The numbers have to agree with each other and with the valid record: 500,000 frames of 4 bytes
  // are 2,000,000 data bytes, plus the 44 before them is 2,000,044, the record's sizeBytes; 48,000
  // * 4 is the byte rate.
  media::WavFacts f;
  f.container_bytes = 2000044;
  f.format_tag = 1;
  f.codec_tag = 1;
  f.sample_rate_hz = 48000;
  f.channels = 2;
  f.bits_per_sample = 16;
  f.block_align_bytes = 4;
  f.byte_rate_bytes_per_sec = 192000;
  f.data_offset = 44;
  f.data_bytes = 2000000;
  f.frames = 500000;
  f.duration_sec = 500000.0 / 48000;
  std::string facts;
  // Written by the media library's own writer, so the member names are the ones the typed reader
  // expects.
  media::write_wav_facts_json(f, facts);
  Value r = ordered(kValidRecord);
  r.find("output")->as_object().insert("audio", ordered(facts));
  return r;
}

TEST(GenerationRecordShape, TypedReaderIsStricterOnIntegers) {
  Value r = typed_ready_record();
  EXPECT_TRUE(read_generation_record_v1(json::ordered_json_to_text(r, false, 0)));
  // Both sizes change together, since they must stay equal; what remains is a fraction, which the
  // shape check accepts and the typed reader refuses.
  r.find("output")->as_object().insert("sizeBytes", Value(1.5));
  r.find("output")->find("audio")->as_object().insert("containerBytes", Value(1.5));
  EXPECT_TRUE(is_valid_generation_record_v1(r));
  EXPECT_FALSE(read_generation_record_v1(json::ordered_json_to_text(r, false, 0)));
  Value n = typed_ready_record();
  // An array is neither of the forms a recipe value may take, and the reader's message is pinned
  // word for word.
  n.as_object().insert("resolvedRecipes", ordered(R"([{"bpm":[1]}])"));
  auto bad = read_generation_record_v1(json::ordered_json_to_text(n, false, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "data did not match any variant of untagged enum ResolvedRecipeValue");
}

TEST(RecipeSanitizer, Cases) {
  // Joins the kept recipes into one JSON text, so that their order and their members are compared
  // at once.
  auto text_of = [](const std::vector<Value>& list) {
    return json::ordered_json_to_text(Value(json::Array(list.begin(), list.end())), false, 0);
  };
  // A single object is treated as a list of one; unknown keys and null members are removed from
  // it.
  EXPECT_EQ(text_of(sanitize_resolved_recipes(R"({"caption":"c","bpm":120,"x":1,"adapter":null})")),
            R"([{"caption":"c","bpm":120}])");
  // One entry that is not an object discards the whole list, not just that entry.
  EXPECT_EQ(text_of(sanitize_resolved_recipes(R"([{"bpm":1},{"bpm":2},3])")), "[]");
  EXPECT_EQ(sanitize_resolved_recipes(R"([{"bpm":1},{"bpm":2},{"bpm":3},{"bpm":4},{"bpm":5},{"bpm":6}])").size(), 4u);
  // The list is cut to four entries before empty recipes are removed: the first loses its only key
  // and vanishes, and the fifth does not move up to replace it.
  EXPECT_EQ(text_of(sanitize_resolved_recipes(R"([{"x":1},{"bpm":2},{"bpm":3},{"bpm":4},{"bpm":5}])")),
            R"([{"bpm":2},{"bpm":3},{"bpm":4}])");
  EXPECT_TRUE(sanitize_resolved_recipes("not json").empty());
  EXPECT_TRUE(sanitize_resolved_recipes(" " + repeat(" ", 262144) + "{}").empty());
  // Both texts have 16,385 characters, which is too long for a caption but not for audio_codes.
  // The oversized member is dropped and the recipe stays.
  const std::string caption = "{\"caption\":\"" + repeat("a", 16385) + "\",\"audio_codes\":\"" +
                              repeat("a", 16385) + "\"}";
  auto kept = sanitize_resolved_recipes(caption);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].as_object().size(), 1u);
  EXPECT_TRUE(kept[0].find("audio_codes"));
  // Each recipe of 100,000 bytes: the second would pass the budget.
  const std::string big = "{\"audio_codes\":\"" + repeat("a", 100000) + "\"}";
  EXPECT_EQ(sanitize_resolved_recipes("[" + big + "," + big + "]").size(), 1u);
}

TEST(PromptKey, TrimsFirstLineAndLowerCases) {
  // The line is cut at the newline, which leaves the carriage return at its end; the second trim
  // removes it.
  EXPECT_EQ(prompt_match_key("  Lo-fi beat\r\nsecond"), "lo-fi beat");
  EXPECT_EQ(prompt_match_key("\t\u3000 \n"), "");
  EXPECT_EQ(prompt_match_key("\xC2\x85"), "\xC2\x85");  // U+0085 is no white space here
  EXPECT_EQ(prompt_match_key("ΟΔΟΣ"), "οδος");          // final sigma
  std::vector<PromptRecord> list = {{"a", "A", 0, 300, 1, false},
                                    {"b", "B", 0, 100, 1, true},
                                    {"c", "C", 0, 300, 1, false}};
  // Starred prompts come first, even though b was used longest ago; a and c share the time 300 and
  // keep their list order.
  auto sorted = sorted_prompts(list);
  EXPECT_EQ(sorted[0].id + sorted[1].id + sorted[2].id, "bac");
  EXPECT_FALSE(remove_prompt(list, "zz"));
  EXPECT_EQ(clear_unstarred_prompts(list), 2u);
  // Star answers false because the clearing above already removed a; only b is left.
  EXPECT_FALSE(star_prompt(list, "a", true));
}

// node as the oracle of the prompt key (String trim, the first line, trim,
// toLowerCase) and of UTF-16 lengths, including astral characters at the
// prompt's limit.
TEST(PromptKey, AgreesWithNode) {
  // The last two texts must stay last: the loop at the end picks them by position for the limit
  // check.
  const std::vector<std::string> texts = {
      "  Lo-fi beat\r\nsecond", "ΟΔΟΣ ΣΑΣ", "\u3000\ufeffİstanbul\n", "ǅemal Ω", "\u2028x\n y",
      "A\u00a0B ", "\xF0\x9F\x8E\xB5 Astral \xF0\x90\x90\x80", "ß STRASSE", "",
      repeat("\xF0\x9F\x8E\xB5", 8192), repeat("\xF0\x9F\x8E\xB5", 8192) + "a"};
  vorel::test_support::TempDir tmp("vorel-node");
  json::Array list;
  for (const std::string& t : texts) list.emplace_back(t);
  write_file(tmp / "in.json", json::to_compact_string(Value(std::move(list))));
  // Texts and answers travel through files, so no prompt text needs quoting for the shell. For
  // each text node writes a pair: the key and the length in UTF-16 units.
  const std::string cmd =
      "node -e 'const fs=require(\"fs\");const a=JSON.parse(fs.readFileSync(process.argv[1],\"utf8\"));"
      "process.stdout.write(JSON.stringify(a.map(t=>[t.trim().split(\"\\n\")[0].trim().toLowerCase(),t.length])))' '" +
      (tmp / "in.json").string() + "' > '" + (tmp / "out.json").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto out = json::parse(read_file(tmp / "out.json"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->as_array().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& pair = out->as_array()[i].as_array();
    EXPECT_EQ(prompt_match_key(texts[i]), pair[0].as_string()) << texts[i];
    EXPECT_EQ(static_cast<double>(json::js_string_length(texts[i])), pair[1].to_double()) << i;
  }
  // The prompt's limit counts those units: 16,384 pass, 16,385 do not.
  for (std::size_t i : {texts.size() - 2, texts.size() - 1}) {
    Value r = ordered(kValidRecord);
    r.find("request")->as_object().insert("prompt", Value(texts[i]));
    EXPECT_EQ(is_valid_generation_record_v1(r), out->as_array()[i].as_array()[1].to_double() <= 16384)
        << i;
  }
}

// A service over a real library.json whose clock the tests can move. No analysis supervisor is set
// here; a test that needs one installs it and shuts it down itself.
class GeneratedTakes : public testing::LibraryTest {
 protected:
  std::shared_ptr<LibraryService> svc;
  // The store's clock reads this field on each call, so a test moves time by adding to it between
  // operations.
  double now = 1700000000000.0;

  void SetUp() override {
    auto store = new_library_store(
        rt, json_file_document_store(rt, library_json()), [this] { return now; },
        library_random_bytes);
    svc = new_library_service_with(root, std::move(store), bridge);
  }

  // Each call overwrites the same take.wav and returns its bytes with the facts parsed from them.
  // The requested 0.25 seconds match the length make_wav uses by default. A version is given
  // without a plugin id, and no seed is set, so tests add what they want to see kept.
  GeneratedTrack take(const std::string& format = "-b 16") {
    const fs::path p = tmp / "take.wav";
    make_wav(p, format);
    const std::string bytes = read_file(p);
    GeneratedTrack t;
    t.audio.assign(bytes.begin(), bytes.end());
    t.facts = *media::read_wav_facts(t.audio);
    t.request.prompt = "Lo-fi beat\nwith rain";
    t.request.lyrics = "";
    t.request.duration_sec = 0.25;
    t.request.preset = "";
    t.engine_plugin_version = "1.0";
    t.generation_job_id = "";
    return t;
  }

  // Parses the file on disk instead of asking the service, so it proves the save. The id must be
  // present: nothing is checked before the pointers are followed.
  TrackRecord stored(const std::string& id) {
    auto doc = parse_library_document(read_file(library_json()));
    return *find_track(**doc, id);
  }

  // Unwraps a library answer or throws its text. gtest's ASSERT macros work only in functions
  // returning void, so an exception ends the test instead.
  template <class T>
  T ok(std::expected<T, LibraryError> r) {
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }

  // The record calls take a track that has passed through track_with_audio_path, so tests use this
  // one and not the plain stored record.
  TrackRecord checked(const std::string& id) {
    return ok(run(track_with_audio_path(svc, stored(id))));
  }

  // The argument is pasted inside a JSON string, so its quotes must arrive already escaped.
  // Several tests replace exact pieces of this text by searching for them, so a change of spelling
  // or spacing here breaks those edits.
  std::string evidence(const std::string& extra_synth = "") {
    return std::string(R"({"jobId":"job-1","request":{"prompt":"p","durationSec":0.25,"preset":"fast"},)") +
           R"("startedAt":100,"finishedAt":200,)" +
           R"("phases":[{"phase":"lm","startedAt":100,"finishedAt":150,"durationMs":50},)" +
           R"({"phase":"synth","startedAt":150,"finishedAt":190,"durationMs":40},)" +
           R"({"phase":"finishing","startedAt":190,"finishedAt":200,"durationMs":10},)" +
           R"({"phase":"finishing","startedAt":200,"finishedAt":200,"durationMs":0}],)" +
           R"("trace":[{"at":100,"event":"started"}],"resolvedSynthText":")" + extra_synth +
           R"(","effectiveRequest":{"seed":5,"bpm":120},"engine":{"id":"eng","version":null}})";
  }
};

TEST_F(GeneratedTakes, ImportStoresAudioRecordAndLevel) {
  GeneratedTrack t = take("-b 24");
  const std::string audio(t.audio.begin(), t.audio.end());
  const std::string id = ok(run(import_generated_track(svc, t)));
  EXPECT_TRUE(is_valid_library_id(id));
  EXPECT_EQ(read_file(root / id / "audio.wav"), audio);
  const TrackRecord r = stored(id);
  EXPECT_EQ(r.name, "Lo-fi beat");  // no seed, no number
  EXPECT_EQ(r.lyrics, std::optional<std::string>(""));
  EXPECT_FALSE(r.preset);
  EXPECT_FALSE(r.engine_plugin_version);  // a version without a plugin id is dropped
  EXPECT_FALSE(r.generation_job_id);
  EXPECT_FALSE(r.config);
  EXPECT_EQ(r.duration_sec, t.facts.duration_sec);
  EXPECT_EQ(r.requested_duration_sec, 0.25);
  EXPECT_EQ(r.file_path, (root / id / "audio.wav").string());
  // Compares the keys as a list, so the order in which the level members are stored is fixed as
  // well.
  std::vector<std::string> extra;
  for (const auto& m : r.extra) extra.push_back(m.key);
  EXPECT_EQ(extra, (std::vector<std::string>{"truePeakDbtp", "loudnessLufs", "gainDb"}));
  // Nothing but audio.wav is left in the folder.
  std::size_t entries = std::distance(fs::directory_iterator(root / id), fs::directory_iterator());
  EXPECT_EQ(entries, 1u);
}

// Takes of several shapes made by sox: the stored audio is the take byte for
// byte, the recorded length is soxi's, and the view carries the output
// level unless the measurement refuses the take (33 channels).
TEST_F(GeneratedTakes, ImportOfEachShapeAgreesWithSox) {
  const struct {
    const char* sox;
    bool level;
  } shapes[] = {{"-r 48000 -c 1 -b 16", true},
                {"-r 44100 -c 2 -b 24", true},
                {"-r 48000 -c 2 -e floating-point -b 32", true},
                {"-r 8000 -c 33 -b 16", false}};
  for (const auto& shape : shapes) {
    const fs::path p = tmp / "shape.wav";
    const std::string cmd = std::string("sox -q -n ") + shape.sox + " '" + p.string() +
                            "' synth 1 sine 440 gain -3";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = read_file(p);
    // take supplies the request fields; its audio and facts are then replaced by those of the
    // shape under test.
    GeneratedTrack t = take();
    t.audio.assign(bytes.begin(), bytes.end());
    auto facts = media::read_wav_facts(t.audio);
    ASSERT_TRUE(facts) << shape.sox;
    t.facts = *facts;
    // The import must succeed even for 33 channels: a refused measurement costs the level, not the
    // track.
    const std::string id = ok(run(import_generated_track(svc, t)));
    EXPECT_EQ(read_file(root / id / "audio.wav"), bytes) << shape.sox;
    EXPECT_EQ(testing::soxi("-c", root / id / "audio.wav"), testing::soxi("-c", p));
    const TrackRecord r = stored(id);
    ASSERT_TRUE(r.duration_sec);
    // The length comes from soxi's reading of the source file, so the recorded value is checked by
    // a second program.
    EXPECT_NEAR(*r.duration_sec, std::stod(testing::soxi("-D", p)), 1e-6) << shape.sox;
    const LibraryTrack view = library_track_from_record(r);
    // The three level values come and go together, which is why one flag covers them.
    EXPECT_EQ(view.true_peak_dbtp.has_value(), shape.level) << shape.sox;
    EXPECT_EQ(view.loudness_lufs.has_value(), shape.level) << shape.sox;
    EXPECT_EQ(view.gain_db.has_value(), shape.level) << shape.sox;
  }
}

TEST_F(GeneratedTakes, ImportKeepsSettingsAndAFailedSaveLeavesTheAudio) {
  GeneratedTrack t = take();
  t.request.seed = 42;
  t.request.preset = "fast";
  // Only bpm is set, and the stored text further down shows that settings left unset are not
  // written at all.
  t.request.config.emplace();
  t.request.config->bpm = 120;
  t.engine_plugin_id = "eng";
  t.generation_job_id = "q1";
  const std::string id = ok(run(import_generated_track(svc, t)));
  const TrackRecord r = stored(id);
  EXPECT_EQ(r.name, "Lo-fi beat \u2014 42");
  EXPECT_EQ(r.seed, 42.0);
  EXPECT_EQ(r.preset, std::optional<std::string>("fast"));
  EXPECT_EQ(r.engine_plugin_id, std::optional<std::string>("eng"));
  EXPECT_EQ(r.engine_plugin_version, std::optional<std::string>("1.0"));
  EXPECT_EQ(r.generation_job_id, std::optional<std::string>("q1"));
  ASSERT_TRUE(r.config);
  EXPECT_EQ(json::ordered_json_to_text(*r.config, false, 0), R"({"bpm":120})");

  // library.json cannot be replaced: the answer is the I/O text and the take
  // stays on disk without a record.
  const std::string before = read_file(library_json());
  // A directory that is not empty takes the file's place, since a file cannot be renamed over one;
  // the x inside is what makes it so.
  fs::remove(library_json());
  fs::create_directory(library_json());
  write_file(library_json() / "x", "");
  auto failed = runtime::block_on(rt, import_generated_track(svc, take()));
  // Two layers of result: the outer says the coroutine ran to its end, the inner is the library's
  // own answer, and only the inner may fail.
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  std::size_t folders = 0;
  // Counts entries holding an audio.wav: the first import and the failed one. The library.json
  // directory has none and adds 0.
  for (const auto& e : fs::directory_iterator(root)) folders += fs::exists(e.path() / "audio.wav");
  EXPECT_EQ(folders, 2u);
}

TEST_F(GeneratedTakes, RememberPromptCountsOneKeyAndFailedSavesChangeNothing) {
  auto remember = [&](std::string p) { return run(remember_prompt(svc, std::move(p))); };
  remember("Lo-fi beat");
  now += 10;
  // Trims and lower-cases to the same key as the first prompt, so it raises that count to 2 and
  // moves the last use by 10 ms; the stored text and the first use stay.
  remember("  lo-fi BEAT  \nsecond line");
  // Its key is empty, so nothing is stored; the list below has two prompts, not three.
  remember(" \t\u3000 ");
  now += 10;
  remember("Other");
  auto doc = parse_library_document(read_file(library_json()));
  const auto& prompts = (**doc).prompts;
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].text, "Lo-fi beat");
  EXPECT_EQ(prompts[0].use_count, 2);
  EXPECT_EQ(prompts[0].last_used_at, 1700000000010.0);
  EXPECT_EQ(prompts[0].first_used_at, 1700000000000.0);
  // The first ten characters of the id encode the time of creation, here two steps of 10 ms after
  // the start.
  EXPECT_EQ(prompts[1].id.substr(0, 10), new_library_id(1700000000020.0, "").substr(0, 10));

  const std::string before = read_file(library_json());
  // Moved aside, not deleted, because the same file must return after the failed save.
  fs::rename(library_json(), root / "saved.json");
  fs::create_directory(library_json());
  write_file(library_json() / "x", "");
  EXPECT_FALSE(runtime::block_on(rt, remember_prompt(svc, "Third"))->has_value());
  fs::remove_all(library_json());
  fs::rename(root / "saved.json", library_json());
  // The next save works from the restored state: Other goes from 1 to 2 and Third does not appear,
  // so the failed call left nothing behind.
  remember("Other");
  auto after = parse_library_document(read_file(library_json()));
  ASSERT_EQ((**after).prompts.size(), 2u);
  EXPECT_EQ((**after).prompts[1].use_count, 2);
}

TEST_F(GeneratedTakes, EvidenceChecksInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each row supplies what the row before was refused for, which pins the order of the checks. The
  // column in the phases message counts inside the text of that list: the closing brace of
  // [{"phase":"lm"}] is character 15.
  const std::vector<Case> cases = {
      {R"({})", "generation evidence has no engine"},
      {R"({"engine":{},"jobId":5})", "generation evidence jobId is not a string"},
      {R"({"engine":{},"jobId":"j"})", "generation evidence has no request"},
      {R"({"engine":{},"jobId":"j","request":{},"startedAt":"x"})",
       "generation evidence startedAt is not a number"},
      {R"({"engine":{},"jobId":"j","request":{},"startedAt":1})",
       "generation evidence has no finishedAt"},
      {R"({"engine":{},"jobId":"j","request":{},"startedAt":1,"finishedAt":2,"phases":[{"phase":"lm"}]})",
       "missing field `startedAt` at line 1 column 15"},
      {R"({"engine":{},"jobId":"j","request":{},"startedAt":1,"finishedAt":2,"phases":[],"trace":[],"resolvedSynthText":1})",
       "generation evidence resolvedSynthText is not a string"},
      {R"({"engine":{},"jobId":"j","request":{},"startedAt":1,"finishedAt":2,"phases":[],"trace":[],"resolvedSynthText":""})",
       "generation evidence has no effectiveRequest"},
  };
  for (const Case& c : cases) {
    auto r = read_generation_evidence(ordered(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // The reader checks presence and a few types only: a null request, an end before the start and
  // an array as effectiveRequest all pass. Whether the result makes a valid record is decided when
  // it is built.
  auto ok = read_generation_evidence(ordered(R"({"engine":{"version":3},"jobId":"j","request":null,)"
                                             R"("startedAt":1,"finishedAt":0,"phases":[],"trace":[],)"
                                             R"("resolvedSynthText":"","effectiveRequest":[]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->engine_plugin_id, "");
  // The version 3 is a number, not a string, so it is treated as absent instead of refused.
  EXPECT_FALSE(ok->engine_plugin_version);
}

TEST_F(GeneratedTakes, ProvenanceWrittenReadBackAndSummarised) {
  const std::string id = ok(run(import_generated_track(svc, take())));
  // The backslashes stay in the raw text, because the evidence carries the recipes as JSON inside
  // a JSON string.
  const std::string synth = R"([{\"seed\":7},{\"shift\":3}])";
  auto recorded = run(record_generation_provenance(svc, ordered(evidence(synth)), id));
  ASSERT_TRUE(recorded) << recorded.error();
  const fs::path gen = root / id / "generation.json";
  const std::string text = read_file(gen);
  // The stored form is JSON.stringify(value, null, 1).
  EXPECT_EQ(text, json::ordered_json_to_text(ordered(text), true, 1));
  const Value v = ordered(text);
  // The effective request (seed 5, bpm 120) fills what a recipe lacks, and the recipe's own value
  // wins: the first keeps seed 7 and gains bpm, the second gains both and adds shift.
  EXPECT_EQ(json::ordered_json_to_text(*v.find("resolvedRecipes"), false, 0),
            R"([{"seed":7,"bpm":120},{"seed":5,"bpm":120,"shift":3}])");
  // Four phases were given and three are stored; the second finishing entry, of zero length, is
  // not a phase of its own.
  EXPECT_EQ(v.find("phases")->as_array().size(), 3u);
  EXPECT_EQ(json::ordered_json_to_text(*v.find("engine"), false, 0),
            R"({"pluginId":"eng","pluginVersion":null})");
  EXPECT_EQ(v.find("output")->find("sizeBytes")->to_double(),
            static_cast<double>(fs::file_size(root / id / "audio.wav")));

  TrackRecord track = checked(id);
  auto typed = run(read_generation_record_typed(*svc, track));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->job_id, "job-1");
  EXPECT_FALSE(typed->output.analysis);

  // The summary lands after `audio`, with the analysis file's digest.
  const std::string sha(64, 'b');
  // Written by hand: the digest is taken from this file and not computed from the audio, so any
  // well-formed value shows where it came from.
  write_file(root / id / "analysis.v1.json", R"({"identity":{"sha256":")" + sha + R"("}})");
  const std::string audio = read_file(root / id / "audio.wav");
  auto analysis = media::waveform_buckets(
      std::span(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()), 64);
  ASSERT_TRUE(analysis);
  auto summarised = run(record_analysis_summary(*svc, track, *analysis));
  ASSERT_TRUE(summarised);
  const Value after = ordered(read_file(gen));
  const auto& out = after.find("output")->as_object();
  // codec, sizeBytes and audio were there already, so the summary is the fourth member, at index
  // 3.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.members()[3].key, "analysis");
  EXPECT_EQ(out.members()[3].value.find("sourceSha256")->as_string(), sha);
  auto typed2 = run(read_generation_record_typed(*svc, track));
  ASSERT_TRUE(typed2 && typed2->output.analysis);
  EXPECT_EQ(typed2->output.analysis->source_sha256, sha);

  // An upper-case digest is dropped; the summary keeps its place.
  write_file(root / id / "analysis.v1.json", R"({"identity":{"sha256":")" + std::string(64, 'B') + R"("}})");
  // The summary is still written when its digest is unusable; only that member is missing.
  ASSERT_TRUE(run(record_analysis_summary(*svc, track, *analysis)));
  const Value again = ordered(read_file(gen));
  EXPECT_EQ(again.find("output")->as_object().members()[3].key, "analysis");
  EXPECT_FALSE(again.find("output")->find("analysis")->find("sourceSha256"));
}

// A summary rewrite, a provenance build (whose analysis adds the summary
// again) and a detail with the analysis, started together for one track:
// one valid record remains, and it holds the summary.
TEST_F(GeneratedTakes, RewritesOfOneRecordRacingEndWithTheSummary) {
  namespace asio = boost::asio;
  // Installed before the first build, so each build can start its own analysis in the background.
  svc->analysis = new_analysis_supervisor(rt, root);
  const std::string id = ok(run(import_generated_track(svc, take())));
  ASSERT_TRUE(run(record_generation_provenance(svc, ordered(evidence()), id)));
  const TrackRecord track = checked(id);
  const std::string audio = read_file(root / id / "audio.wav");
  auto analysis = media::waveform_buckets(
      std::span(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()), 4096);
  ASSERT_TRUE(analysis);
  for (int round = 0; round < 5; ++round) {
    // The three operations start on the runtime's threads while the test thread goes on. All three
    // futures are awaited within the round, so the track and analysis passed in outlive their use.
    auto summary = asio::co_spawn(rt.executor(), record_analysis_summary(*svc, track, *analysis),
                                  asio::use_future);
    auto build = asio::co_spawn(
        rt.executor(), record_generation_provenance(svc, ordered(evidence()), id), asio::use_future);
    auto detail = asio::co_spawn(rt.executor(), track_detail(svc, id, true), asio::use_future);
    ASSERT_TRUE(summary.get());
    ASSERT_TRUE(build.get());
    auto answered = detail.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->provenance, TrackProvenance::Recorded);
    // The message is evaluated only when the check fails, and then the optional holds a text.
    EXPECT_FALSE(answered->analysis_error) << *answered->analysis_error;
    // The build's own analysis adds the summary once it has run.
    std::optional<GenerationRecordV1> record;
    // Polls for about five seconds at most, 500 tries 10 ms apart, and stops as soon as a summary
    // is seen.
    for (int i = 0; i < 500; ++i) {
      record = run(read_generation_record_typed(*svc, track));
      if (record && record->output.analysis) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A record that cannot be read fails here; one that reads but lacks its summary fails on the
    // next line.
    ASSERT_TRUE(record) << round;
    EXPECT_TRUE(record->output.analysis) << round;
  }
  // Shutdown is itself a coroutine, so it has to run while the fixture's runtime is still alive.
  run(shutdown_analysis_supervisor(svc->analysis));
}

// A record that fits only without its summary: the detail answers the
// analysis with the size error, and generation.json keeps its bytes.
TEST_F(GeneratedTakes, DetailReportsASummaryThatCannotFit) {
  // No supervisor yet: no background analysis rewrites the record under the
  // test's own (unlocked) write.
  const std::string id = ok(run(import_generated_track(svc, take())));
  ASSERT_TRUE(run(record_generation_provenance(svc, ordered(evidence()), id)));
  svc->analysis = new_analysis_supervisor(rt, root);
  const fs::path gen = root / id / "generation.json";
  Value record = ordered(read_file(gen));
  // Removes any summary before measuring, so that the padding is computed for a record without
  // one.
  record.find("output")->as_object().erase("analysis");
  record.find("request")->as_object().insert("x", Value(std::string()));
  // The x member is already in place, so its name and quotes are part of this size. Each x added
  // afterwards is one byte, which brings the text to exactly 262,144 - 40; the summary needs more
  // than the 40 bytes left.
  const std::size_t base = json::ordered_json_to_text(record, true, 1).size();
  record.find("request")->as_object().insert("x", Value(repeat("x", 262144 - 40 - base)));
  const std::string padded = json::ordered_json_to_text(record, true, 1);
  ASSERT_EQ(padded.size(), 262144u - 40);
  write_file(gen, padded);
  auto detail = run(track_detail(svc, id, true));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->provenance, TrackProvenance::Recorded);
  // The analysis itself is still answered; only storing its summary failed.
  EXPECT_TRUE(detail->analysis);
  EXPECT_EQ(detail->analysis_error, std::optional<std::string>("generation provenance exceeds its size limit"));
  ASSERT_TRUE(detail->generation);
  EXPECT_FALSE(detail->generation->output.analysis);
  EXPECT_EQ(read_file(gen), padded);
  run(shutdown_analysis_supervisor(svc->analysis));
}

TEST_F(GeneratedTakes, ReadBackRefusesDoubtfulFiles) {
  const std::string id = ok(run(import_generated_track(svc, take())));
  ASSERT_TRUE(run(record_generation_provenance(svc, ordered(evidence()), id)));
  const TrackRecord track = checked(id);
  const fs::path gen = root / id / "generation.json";
  const std::string good = read_file(gen);
  // Overwrites generation.json with the given text and reads it through the service, so each call
  // replaces what the last one left.
  auto readable = [&](const std::string& text) {
    write_file(gen, text);
    return run(read_generation_record(*svc, track)).has_value();
  };
  EXPECT_TRUE(readable(good));
  Value other = ordered(good);
  // A well-formed id of another track: the record must name the track whose folder it lies in.
  other.find("result")->as_object().insert("trackId", Value("01hf7yat00aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(readable(json::ordered_json_to_text(other, true, 1)));
  Value more = ordered(good);
  // Unknown members are refused inside the audio facts, although the shape check accepts one at
  // the top of a record.
  more.find("output")->find("audio")->as_object().insert("extra", Value(1.0));
  EXPECT_FALSE(readable(json::ordered_json_to_text(more, true, 1)));
  Value reordered = ordered(good);
  // The facts are matched by name, so reversing their order changes nothing.
  auto& members = reordered.find("output")->find("audio")->as_object().members();
  std::reverse(members.begin(), members.end());
  EXPECT_TRUE(readable(json::ordered_json_to_text(reordered, true, 1)));
  // Trailing spaces are valid JSON, so only the size can decide: 262,145 bytes are refused and
  // 262,144 accepted.
  EXPECT_FALSE(readable(good + repeat(" ", 262145 - good.size())));
  EXPECT_TRUE(readable(good + repeat(" ", 262144 - good.size())));
  // The byte 0xFF cannot occur in UTF-8, so the text is refused whatever follows it.
  EXPECT_FALSE(readable("\xFF" + good));
  // A link in place of the file is not followed.
  write_file(root / "elsewhere.json", good);
  fs::remove(gen);
  // The link leads to the accepted bytes, so the refusal can only come from the link.
  fs::create_symlink(root / "elsewhere.json", gen);
  EXPECT_FALSE(run(read_generation_record(*svc, track)));
}

TEST_F(GeneratedTakes, BuildFailuresWriteNothing) {
  const std::string id = ok(run(import_generated_track(svc, take())));
  const fs::path gen = root / id / "generation.json";
  // Returns the error text or ok, so that success and each kind of failure compare as plain
  // strings.
  auto fail_text = [&](const std::string& ev, const std::string& track_id) {
    auto r = run(record_generation_provenance(svc, ordered(ev), track_id));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(fail_text(evidence(), "01hf7yat00aaaaaaaaaaaaaaaa"),
            "unknown track 01hf7yat00aaaaaaaaaaaaaaaa");
  std::string no_prompt = evidence();
  // Removes exactly the 13 characters of the prompt member and its comma, which leaves valid JSON
  // without a prompt.
  no_prompt.replace(no_prompt.find(R"("prompt":"p",)"), 13, "");
  EXPECT_EQ(fail_text(no_prompt, id), "invalid generation provenance");
  std::string late = evidence();
  // The search finds the first startedAt, that of the whole job, and moves it to 300, past its end
  // at 200.
  late.replace(late.find(R"("startedAt":100)"), 15, R"("startedAt":300)");
  EXPECT_EQ(fail_text(late, id), "invalid generation provenance");
  std::string nested = evidence();
  nested.replace(nested.find(R"("preset":"fast")"), 15, R"("preset":"fast","config":{"bpm":{"x":1}})");
  EXPECT_EQ(fail_text(nested, id), "invalid generation provenance");
  std::string deep = evidence();
  // An array inside the advanced object is refused, while the flat values further down are
  // accepted.
  deep.replace(deep.find(R"("preset":"fast")"), 15, R"("preset":"fast","config":{"advanced":{"v":[1]}})");
  EXPECT_EQ(fail_text(deep, id), "invalid generation provenance");
  EXPECT_FALSE(fs::exists(gen));
  // An engine's advanced control values travel as one object of scalars.
  std::string advanced = evidence();
  advanced.replace(advanced.find(R"("preset":"fast")"), 15,
                   R"("preset":"fast","config":{"bpm":120,"advanced":{"crisp":true,"variations":4,"flavour":"cold"}})");
  EXPECT_EQ(fail_text(advanced, id), "ok");
  EXPECT_TRUE(fs::exists(gen));
  // Cleared so that the next check can only read a file written by the next build.
  fs::remove(gen);

  // Recipes that push the record over the limit are dropped; a request that
  // does it alone fails the build.
  std::string big = evidence(R"({\"audio_codes\":\")" + repeat("a", 131072) + R"(\"})");
  // The 131,072 characters of the recipe and the 140,000 here pass 262,144 together, but the
  // request alone fits, so the build succeeds without recipes.
  big.replace(big.find(R"("preset":"fast")"), 15,
              R"("preset":"fast","x":")" + repeat("x", 140000) + "\"");
  EXPECT_EQ(fail_text(big, id), "ok");
  EXPECT_EQ(ordered(read_file(gen)).find("resolvedRecipes")->as_array().size(), 0u);
  std::string huge = evidence();
  // 270,000 characters in the request alone are over the limit, so dropping recipes cannot help.
  huge.replace(huge.find(R"("preset":"fast")"), 15,
               R"("preset":"fast","config":{"a":")" + repeat("a", 16000) + R"("},"x":")" +
                   repeat("x", 270000) + "\"");
  const std::string kept = read_file(gen);
  EXPECT_EQ(fail_text(huge, id), "generation provenance exceeds its size limit");
  // The refused build must leave the record of the previous build byte for byte.
  EXPECT_EQ(read_file(gen), kept);
}

}  // namespace
}  // namespace vorel::library
