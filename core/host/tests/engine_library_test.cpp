// The engine host's library callbacks end to end on a real tracks folder:
// a take imported, its generation record written from the engine's typed
// record, the analysis summary added by the follow-up, the prompt counted.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_support.hpp"
#include "vorel/host/engine_library.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;

// Blocks the calling thread until the operation ends on the runtime. Two layers of failure are
// kept apart: an operation that could not be run to its end throws here, while its own expected or
// error result is returned for the test to check.
template <class T>
T must(runtime::Runtime& rt, boost::asio::awaitable<T> op) {
  auto r = runtime::block_on(rt, std::move(op));
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

TEST(EngineLibrary, TakeRecordAndPromptThroughTheCallbacks) {
  testing::TempDir tmp;
  runtime::Runtime rt({2, 4});
  ::setenv("VOREL_TRACKS_DIR", (tmp.path() / "tracks").c_str(), 1);
  // The tracks variable is set only around the opening, so it does not leak into tests that run
  // later in this process.
  LibraryWiring wiring = open_track_library(rt, tmp.path());
  ::unsetenv("VOREL_TRACKS_DIR");
  auto service = wiring.library;

  const fs::path wav = tmp.path() / "take.wav";
  // Half a second of 48 kHz stereo at 16 bits gives the library real audio to analyse. The sox
  // program must be on the path.
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 -b 16 '" + wav.string() + "' synth 0.5 sine 330")
                            .c_str()),
            0);
  const std::string bytes = testing::read_file(wav);
  GeneratedTake take;
  take.audio.assign(bytes.begin(), bytes.end());
  // The facts are read from the very bytes being imported, so they agree with the audio.
  take.facts = *media::read_wav_facts(take.audio);
  take.request.prompt = "Rain on glass";
  take.request.duration_sec = 0.5;
  take.request.preset = "fast";
  take.engine_plugin_id = "eng";
  take.generation_job_id = "q-1";
  auto id = must(rt, import_generated_track(service, take));
  ASSERT_TRUE(id) << id.error();

  contract::GenerationRecord record;
  record.job_id = "job-1";
  record.request = take.request;
  record.started_at = 1000;
  record.finished_at = 1500;
  // The times are consistent with each other: 1400 less 1000 gives the 400 that follows them.
  record.phases.push_back({json::GenerationPhaseName::Synth, 1000, 1400, 400, "e1"});
  record.trace.push_back({1000, json::GenerationTraceEventName::Started, std::nullopt, std::nullopt});
  // This is JSON held as a string; the check on resolvedRecipes below expects it as a parsed
  // object inside an array.
  record.resolved_synth_text = R"({"caption":"rain","bpm":90})";
  record.engine.id = "eng";
  auto recorded = must(rt, record_generation(service, *id, record));
  ASSERT_TRUE(recorded) << recorded.error();
  // An unknown track is the operation's own error, so it comes back through must without a throw.
  EXPECT_EQ(must(rt, record_generation(service, "nope", record)).error(), "unknown track nope");

  // The follow-up of the analysis adds the summary, with the audio's digest.
  const fs::path gen = tmp.path() / "tracks" / *id / "generation.json";
  bool summarised = false;
  // The summary is written in the background, so the file is polled up to 200 times at 25 ms,
  // about 5 s of waiting. Text that does not parse counts as not ready yet.
  for (int i = 0; i < 200 && !summarised; ++i) {
    auto v = json::parse_ordered_json(testing::read_file(gen));
    summarised = v && v->find("output") && v->find("output")->find("analysis");
    if (!summarised) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(summarised);
  // The value parsed in the loop is gone with its scope, so the file is read again.
  auto v = *json::parse_ordered_json(testing::read_file(gen));
  EXPECT_EQ(json::ordered_json_to_text(*v.find("resolvedRecipes"), false, 0),
            R"([{"caption":"rain","bpm":90}])");
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal characters.
  EXPECT_EQ(v.find("output")->find("analysis")->find("sourceSha256")->as_string().size(), 64u);

  ASSERT_TRUE(must(rt, remember_prompt(service, "Rain on glass")));
  // The letter case differs and a second line follows, yet this counts as the same prompt: one
  // entry with a use count of 2.
  ASSERT_TRUE(must(rt, remember_prompt(service, "rain ON glass\nsecond take")));
  auto lib = *json::parse_ordered_json(testing::read_file(tmp.path() / "tracks" / "library.json"));
  ASSERT_EQ(lib.find("prompts")->as_array().size(), 1u);
  EXPECT_EQ(lib.find("prompts")->as_array()[0].find("useCount")->to_double(), 2.0);
}

}  // namespace
}  // namespace vorel::host
