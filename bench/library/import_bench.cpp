// One mode per run; each prints the median of <runs> in milliseconds:
//   import <tracks> <take.wav> <runs>  import_generated_track into the library
//   level <take.wav> <runs>            measure_output_level of the take's bytes
//   save <library.json> <runs>         one synced save of that document's text
// Prints "<mode> median_ms=<m>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/library/import.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/store.hpp"
#include "vorel/media/output_level.hpp"
#include "vorel/media/wav.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace {

using namespace vorel;

// The Core's answers for what an import asks of the program around it.
class BenchBridge final : public library::LibraryHostBridge {
 public:
  // Refuses each move. The modes below import, measure and save, and none of them asks for a track
  // to be deleted.
  boost::asio::awaitable<std::expected<void, storage::IoError>> move_to_trash(
      std::filesystem::path) override {
    co_return std::unexpected(
        storage::IoError{std::make_error_code(std::errc::operation_not_supported), "no trash"});
  }
  // The real header parser runs on the open file, so an import pays the same cost here as in the
  // program.
  std::expected<media::WavFacts, std::string> read_wav_facts(int fd) override {
    return media::parse_wav_facts_fd(fd);
  }
  // Finishes at once, as the benchmark keeps no jobs.
  boost::asio::awaitable<void> forget_track_jobs(std::string) override { co_return; }
  void analyze_new_track(std::string) override {}
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Calls once() for each run and takes its answer, converted to bool, as success. The first failure
// ends the process with status 1, so a printed median covers successful runs only. It needs at
// least one run; an even count gives the upper middle value.
template <class F>
double median_ms(int runs, F once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "run %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

// Each mode does its reading and setup first and hands median_ms a lambda that holds just the
// operation to be timed. The mode sits in the first argument, and the place of the run count
// depends on it.
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4}};
  double median = 0;
  if (mode == "import" && argc >= 5) {
    const std::string bytes = slurp(argv[3]);
    const int runs = std::stoi(argv[4]);
    auto service = library::new_library_service(rt, argv[2], std::make_shared<BenchBridge>());
    service->analysis.reset();  // no background analysis competing with the next run
    // Waiting for the service here keeps its start-up out of the first run's time.
    if (!runtime::block_on(rt, library::library_service_ready(service))) return 1;
    library::GeneratedTrack take;
    take.audio.assign(bytes.begin(), bytes.end());
    auto facts = media::read_wav_facts(take.audio);
    if (!facts) return 1;
    // The facts come from the same bytes as the audio, and the requested duration is taken from
    // them, so the take agrees with itself.
    take.facts = *facts;
    take.request.prompt = "a take for the benchmark";
    take.request.duration_sec = facts->duration_sec;
    // The same take is imported on every run, and the library is not reset in between.
    median = median_ms(runs, [&] {
      auto r = runtime::block_on(rt, library::import_generated_track(service, take));
      // Two results are checked: r says whether block_on got an answer, *r whether the import
      // itself succeeded.
      return r && *r;
    });
  } else if (mode == "level") {
    const std::string bytes = slurp(argv[2]);
    // Converted to unsigned bytes once, before the timing starts.
    const std::vector<std::uint8_t> audio(bytes.begin(), bytes.end());
    median = median_ms(std::stoi(argv[3]), [&] {
      auto r = runtime::block_on(rt, media::measure_output_level(rt, audio));
      // An empty object holds no level, so it counts as a failed run and not as a quick one.
      return r && r->is_object() && !r->as_object().empty();
    });
  } else if (mode == "save") {
    const std::string text = slurp(argv[2]);
    // The store points at the file the text was just read from, so each save puts the same text
    // back and leaves the document's content as it was.
    auto store = library::json_file_document_store(rt, argv[2]);
    median = median_ms(std::stoi(argv[3]), [&] {
      auto r = runtime::block_on(rt, store->save(text));
      return r && *r;
    });
  } else {
    return 2;
  }
  std::printf("%s median_ms=%.2f\n", mode.c_str(), median);
  return 0;
}
