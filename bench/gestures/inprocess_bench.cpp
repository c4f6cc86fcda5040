// A gesture's two halves in process, as the desktop shell drives them: each
// operation run to its end with a blocking wait from a plain thread, over a
// library with one real track. Prints the median and p99 of one
// library:reveal begin + report, and of begin alone.
// Usage: vorel_gesture_inprocess_bench <work folder> [count]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorel/host/gesture_channels.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/gesture_frame.hpp"

using namespace vorel;
namespace fs = std::filesystem;

namespace {
// One id serves as the track's folder name, its id in library.json and the gesture's argument; the
// three must agree for the reveal to find the track.
constexpr const char* kTrack = "01hf7yat00abcdefghjkmnpqrs";

// Takes the sample at index n * p, rounded down: 2000 samples at 0.5 give index 1000. The clamp
// keeps p = 1 on the last sample; the vector must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}
}  // namespace

// Builds a one-track library on disk, opens it through the same channels the gestures use, then
// times begin and report in a loop. The track files and VOREL_TRACKS_DIR have to be in place
// before the library opens.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fs::path work = argv[1];
  int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  fs::path tracks = work / "tracks";
  fs::create_directories(tracks / kTrack);
  fs::path audio = tracks / kTrack / "audio.wav";
  // Writes one second of a 440 Hz stereo tone as a 16-bit WAV. The quotes keep a path with spaces
  // in one argument; without sox on PATH the run ends here with status 1.
  std::string sox = "sox -n -r 44100 -c 2 -b 16 '" + audio.string() + "' synth 1 sine 440";
  if (std::system(sox.c_str()) != 0) return 1;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the library is opened.
  std::ofstream(tracks / "library.json")
      << R"({"version":1,"tracks":[{"id":")" << kTrack
      << R"(","createdAt":1700000000000,"updatedAt":1700000000000,"name":"One","prompt":"p","durationSec":1,"filePath":")"
      << audio.string()
      << R"(","format":"wav","enginePluginId":"ace-step","enginePluginVersion":"1.2.3","generationJobId":"j","seed":1,"config":{},"rating":0,"tags":[]}],"folders":[],"prompts":[]})";
  ::setenv("VOREL_TRACKS_DIR", tracks.c_str(), 1);

  // Started after setenv, since changing the environment while other threads may read it is not
  // thread-safe.
  runtime::Runtime rt;
  host::CoreHandles core;
  core.rt = &rt;
  core.default_data_dir = work;
  core.data_dir = storage::DataDirConfig{work, std::nullopt};
  core.library = host::open_track_library(rt, work);
  auto channels = host::make_core_gesture_channels(host::GestureWiring{core, nullptr});
  auto ledger = std::make_shared<server::GestureLedger>();
  // The session shares the ledger with the loop below: begin and report must go through the same
  // session for the report to match its grant.
  server::ShellSessionContext session{ledger, ledger->reset({server::GestureKind::Reveal})};
  json::Array args{json::Value(kTrack)};
  // Parsed once here, so that the timed report holds no parsing of its own input.
  auto report = json::parse(R"({"outcome":"done"})").value();

  std::vector<double> pair, begin_only;
  // The 50 extra rounds are dropped below: the default count runs 2050 rounds and keeps 2000
  // samples.
  for (int i = 0; i < count + 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto grant = runtime::block_on(rt, server::gesture_begin(session, channels, "library:reveal", args));
    auto t1 = std::chrono::steady_clock::now();
    // The pointer leads into grant, which therefore has to outlive the gesture_complete call.
    const json::Value* id = grant ? grant->find("gestureId") : nullptr;
    if (!id) {
      std::fprintf(stderr, "begin refused: %s\n",
                   grant ? json::to_compact_string(*grant).c_str() : "block_on failed");
      return 1;
    }
    auto done = runtime::block_on(rt, server::gesture_complete(session, channels, id->as_string(), report));
    auto t2 = std::chrono::steady_clock::now();
    // The exact text is compared, so a report answered with ok false ends the benchmark instead of
    // entering the figures. The check runs after t2 and costs the sample nothing.
    if (!done || json::to_compact_string(*done) != R"({"ok":true,"data":null})") return 1;
    if (i < 50) continue;  // warm-up
    begin_only.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Measured from t0, so the pair includes begin and the short id lookup between the two calls.
    pair.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  std::printf("in process, library:reveal begin + report: median %.3f ms, p99 %.3f ms\n",
              pct(pair, 0.5), pct(pair, 0.99));
  std::printf("in process, begin alone                  : median %.3f ms, p99 %.3f ms\n",
              pct(begin_only, 0.5), pct(begin_only, 0.99));
  return 0;
}
