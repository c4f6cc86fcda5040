// One mode per run, so each reports its own peak RSS:
//   request <tracks> <id>   request_track_analysis with no analysis file
//   reuse <tracks> <id>     the answer from a valid analysis file (left by "request")
//   envelope <file>         the streaming envelope alone
//   sha256 <file>           sha256_file alone
// Prints "<mode> seconds=<s> peak_rss_kib=<k> rss_growth_kib=<k>".

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "vorel/library/analysis_supervisor.hpp"
#include "vorel/media/analysis.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"

namespace {

long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorel;
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4}};
  const long before = rss_kib("VmRSS:");
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == "request" || mode == "reuse") {
    if (argc < 4) return 2;
    auto sup = library::new_analysis_supervisor(rt, argv[2]);
    library::TrackRecord r;
    r.id = argv[3];
    r.file_path = std::string(argv[2]) + "/" + r.id + "/audio.wav";
    r.format = "wav";
    auto o = runtime::block_on(rt, library::request_track_analysis(sup, r));
    ok = o && std::holds_alternative<media::AudioAnalysis>(*o);
  } else if (mode == "envelope") {
    ok = media::waveform_buckets_file(argv[2], media::kMaxPeakBuckets).has_value();
  } else if (mode == "sha256") {
    ok = storage::sha256_file(argv[2]).has_value();
  } else {
    return 2;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = rss_kib("VmHWM:");
  std::printf("%s seconds=%.4f peak_rss_kib=%ld rss_growth_kib=%ld%s\n", mode.c_str(), s, peak,
              peak - before, ok ? "" : " FAILED");
  return ok ? 0 : 1;
}
