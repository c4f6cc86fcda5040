// Times the built-in analysis of one WAV file in-process: decode, tempo,
// key, and the whole detect for both capabilities; prints peak RSS before
// and after. Usage: vorel_processors_bench FILE

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "vorel/media/analysis_audio.hpp"
#include "vorel/processors/builtin/detect.hpp"
#include "vorel/processors/builtin/dsp.hpp"

namespace {

// Times one of two things, picked by the first argument. In detect mode the built-in detector gets
// the path itself, so its figure includes decoding; with any other word the file is decoded once
// here and the same samples go first to the tempo estimate and then to the key estimate, each
// under its own clock. The peak resident size is a high-water mark that never falls, so the
// baseline has to be read before any work starts.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorel_processors_bench steps|detect FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const long before = peak_kib();
  namespace vp = vorel::processors;
  using Cap = vorel::processor_api::ProcessorAnalysisCapability;
  if (mode == "detect") {
    // What a built-in job runs: decode, then both detectors.
    auto t = std::chrono::steady_clock::now();
    auto r = vp::run_builtin_detector(vp::kBuiltinDspId, path, {Cap::BpmDetect, Cap::KeyDetect});
    const double s = seconds_since(t);
    if (!r) {
      std::fprintf(stderr, "detect failed: %s\n", r.error().message.c_str());
      return 1;
    }
    std::printf("detect seconds=%.3f peak_rss_before_kib=%ld peak_rss_after_kib=%ld\n", s, before,
                peak_kib());
    return 0;
  }
  auto t = std::chrono::steady_clock::now();
  auto audio = vorel::media::load_analysis_audio(path);
  const double decode = seconds_since(t);
  if (!audio) {
    std::fprintf(stderr, "decode failed: %s\n", audio.error().message.c_str());
    return 1;
  }
  t = std::chrono::steady_clock::now();
  auto tempo = vp::estimate_tempo(audio->samples, 44100);
  const double tempo_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  auto key = vp::estimate_key(audio->samples, 44100);
  const double key_s = seconds_since(t);
  // A failed tempo estimate prints as bpm=0.000 and a failed key estimate prints its error text in
  // place of the key; neither changes the exit code. The joined key string is a temporary that
  // lasts until printf returns, so its c_str() stays valid for the call.
  std::printf(
      "steps decode_seconds=%.3f tempo_seconds=%.3f key_seconds=%.3f samples=%zu bpm=%.3f "
      "key=%s\n",
      decode, tempo_s, key_s, audio->samples.size(), tempo ? tempo->bpm : 0.0,
      key ? (std::string(vorel::json::enum_text(key->pitch_class)) + " " +
             std::string(vorel::json::enum_text(key->mode)))
                .c_str()
          : key.error().c_str());
  return 0;
}
