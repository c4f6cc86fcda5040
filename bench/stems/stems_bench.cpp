// Stem measurement and its references, one thread, one mode per process
// (so each peak RSS is its own):
//   vorel_stems_bench stems <role=path>...   measure_stem_fds over the files
//                                            (the "drums" file for tempo, the
//                                            others for key), as the Core does
//   vorel_stems_bench level <path>...        measure_level_file of each file
//   vorel_stems_bench sha256 <path>...       sha256_file of each file
// Prints "seconds=<s> peak_rss_before_kib=<k> peak_rss_after_kib=<k>".

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorel/host/stem_measure.hpp"
#include "vorel/media/level/level.hpp"
#include "vorel/storage/hash.hpp"

namespace {

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s stems|level|sha256 <files>...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == "stems") {
    std::vector<vorel::host::StemFdRequest> files;
    for (int i = 2; i < argc; ++i) {
      const char* eq = std::strchr(argv[i], '=');
      if (!eq) return 2;
      const std::string role(argv[i], static_cast<std::size_t>(eq - argv[i]));
      int fd = ::open(eq + 1, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      files.push_back({fd, role == "drums" ? vorel::host::StemMeasureKind::Tempo
                                           : vorel::host::StemMeasureKind::Key});
    }
    std::atomic<bool> stop{false};
    auto r = vorel::host::measure_stem_fds(files, stop);
    if (!r) {
      std::fprintf(stderr, "measurement failed: %s\n", r.error().c_str());
      return 1;
    }
  } else if (mode == "level") {
    for (int i = 2; i < argc; ++i)
      if (!vorel::media::measure_level_file(argv[i])) return 1;
  } else if (mode == "sha256") {
    for (int i = 2; i < argc; ++i)
      if (!vorel::storage::sha256_file(argv[i])) return 1;
  } else {
    return 2;
  }
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.4f peak_rss_before_kib=%ld peak_rss_after_kib=%ld\n", s, before,
              peak_rss_kib());
  return 0;
}
