// One measurement per process, so that each reports its own peak RSS:
//   vorel_media_bench level FILE        measure_level_file (bounded reads)
//   vorel_media_bench level-memory FILE measure_level on the whole file in memory
//   vorel_media_bench ebur128 FILE      libebur128 (I + true peak), samples via libsndfile
//   vorel_media_bench ebur128-compute FILE  libebur128 on samples already decoded
//   vorel_media_bench waveform FILE     waveform_buckets_file with 4096 buckets
//   vorel_media_bench copies            the kernel copies this CPU runs, one a line
// Prints: <name> seconds=<wall> peak_rss_kib=<kib> result=<...> copy=<kernel copy>
// The kernel copy is chosen as the program runs it: VOREL_MEDIA_KERNEL picks one.

#include <ebur128.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorel/media/analysis.hpp"
#include "vorel/media/kernel_copy.hpp"
#include "vorel/media/level/level.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Linux gives ru_maxrss in KiB. It is the highest value since the process began and does not fall
// when memory is freed, so a second measurement in the same process would inherit the first one's
// peak.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Reads the clock first, so building and printing the line adds nothing to the time. Pass ours =
// false for libebur128: it does not run this program's kernel copies, and the copy field is left
// out.
void report(const char* name, Clock::time_point start, const std::string& result,
            bool ours = true) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string copy =
      ours ? " copy=" +
                 std::string(vorel::media::kernel_copy_name(vorel::media::active_kernel_copy()))
           : std::string();
  std::printf("%s seconds=%.3f peak_rss_kib=%ld result=%s%s\n", name, s, peak_rss_kib(),
              result.c_str(), copy.c_str());
}

// A loudness or true peak that was not measured prints as nan, so the line keeps its three fields.
std::string level_text(const vorel::media::OutputLevel& l) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "lufs:%.2f,dbtp:%.2f,gain:%.2f", l.loudness_lufs.value_or(NAN),
                l.true_peak_dbtp.value_or(NAN), l.gain_db);
  return buf;
}

// The two modes differ in where decoding happens. With compute_only the whole file is decoded
// before the clock starts; otherwise reading and decoding are part of the time, as they are for
// measure_level_file.
int run_ebur128(const char* path, bool compute_only) {
  // libsndfile wants the format field to be zero when a file is opened for reading, hence the
  // braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    // There is no handle after a failed open, and a null one asks libsndfile for the error of the
    // last open.
    std::fprintf(stderr, "%s\n", sf_strerror(nullptr));
    return 1;
  }
  std::vector<double> all;
  if (compute_only) {
    // Samples are interleaved, so the buffer needs frames times channels: 10 s of 48 kHz stereo is
    // 960,000 doubles.
    all.resize(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_double(file, all.data(), info.frames);
  }
  const auto start = Clock::now();
  ebur128_state* st =
      ebur128_init(info.channels, info.samplerate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (compute_only) {
    ebur128_add_frames_double(st, all.data(), static_cast<std::size_t>(info.frames));
  } else {
    // Room for 4096 frames, which is 8192 doubles for stereo. The counts passed to both libraries
    // are in frames, not samples, and a read of 0 ends the loop.
    std::vector<double> buf(4096 * info.channels);
    sf_count_t got;
    while ((got = sf_readf_double(file, buf.data(), 4096)) > 0) {
      ebur128_add_frames_double(st, buf.data(), static_cast<std::size_t>(got));
    }
  }
  double lufs = 0, peak = 0;
  ebur128_loudness_global(st, &lufs);
  // libebur128 keeps a true peak for each channel; the file's figure is the largest of them.
  for (int c = 0; c < info.channels; ++c) {
    double p = 0;
    ebur128_true_peak(st, c, &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&st);
  sf_close(file);
  char buf[128];
  // The peak is a linear amplitude: 1.0 gives 0 dB, 0.5 gives about -6.02 dB.
  std::snprintf(buf, sizeof buf, "lufs:%.2f,dbtp:%.2f", lufs, 20 * std::log10(peak));
  // Called after the state and the file are released, so both releases fall within the measured
  // time.
  report(compute_only ? "libebur128_compute_only" : "libebur128_with_libsndfile", start, buf,
         false);
  return 0;
}

}  // namespace

// Apart from "copies", each mode makes one measurement and prints one line through report. The
// clock starts right before the measured call, after any loading the mode wants left out.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "copies") {
    for (auto c : vorel::media::kAllKernelCopies) {
      // Only copies this CPU can run are listed, so a caller can go through the lines and set
      // VOREL_MEDIA_KERNEL to each.
      if (vorel::media::kernel_copy_supported(c)) {
        std::printf("%s\n", std::string(vorel::media::kernel_copy_name(c)).c_str());
      }
    }
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s level|level-memory|ebur128|ebur128-compute|waveform FILE\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const char* path = argv[2];
  if (mode == "level") {
    const auto start = Clock::now();
    auto l = vorel::media::measure_level_file(path);
    // The comma operator prints the message and then gives 1 as the exit status.
    if (!l) return std::fprintf(stderr, "%s\n", l.error().message.c_str()), 1;
    report("vorel_measure_level_file", start, level_text(*l));
  } else if (mode == "level-memory") {
    // Opened at its end, so that tellg gives the file's size; the seek below goes back to the
    // start before the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The file is already in memory, so the time leaves the disk out, while the peak RSS still
    // includes the file's bytes.
    const auto start = Clock::now();
    auto l = vorel::media::measure_level(bytes);
    if (!l) return std::fprintf(stderr, "%s\n", l.error().message.c_str()), 1;
    report("vorel_measure_level_in_memory", start, level_text(*l));
  } else if (mode == "ebur128" || mode == "ebur128-compute") {
    return run_ebur128(path, mode == "ebur128-compute");
  } else if (mode == "waveform") {
    const auto start = Clock::now();
    auto a = vorel::media::waveform_buckets_file(path, 4096);
    if (!a) return std::fprintf(stderr, "%s\n", a.error().message.c_str()), 1;
    char buf[128];
    // Both amplitudes are linear and are turned into decibels here. The bucket count is read from
    // the result, so it shows what was really produced.
    std::snprintf(buf, sizeof buf, "pk_db:%.2f,rms_db:%.2f,buckets:%zu",
                  20 * std::log10(a->peak_amplitude), 20 * std::log10(a->rms_amplitude),
                  a->peaks.max.size());
    report("vorel_waveform_buckets_file_4096", start, buf);
  } else {
    return 2;
  }
  return 0;
}
