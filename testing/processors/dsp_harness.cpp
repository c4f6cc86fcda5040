// Decodes a WAV file as the built-in runner does, writes the mono samples
// (little-endian float32) to SAMPLES_OUT, and prints what the built-in
// provider's detect gives for each capability on its own:
//   {"samples": N, "tempo": <value or {"error": text}>, "key": <...>}
// A decoding failure prints {"decodeError": text}.
// With no arguments it reads "WAV<TAB>SAMPLES_OUT" lines from stdin and
// answers each with one such line, so one process serves every fixture.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "vorel/json/json.hpp"
#include "vorel/media/analysis_audio.hpp"
#include "vorel/processors/builtin/detect.hpp"

namespace json = vorel::json;
namespace pa = vorel::processor_api;
namespace vp = vorel::processors;

static json::Value run(const std::string& path, pa::ProcessorAnalysisCapability c) {
  auto r = vp::run_builtin_detector(vp::kBuiltinDspId, path, {c});
  if (!r) return json::Value(json::Object{{"error", json::Value(r.error().message)}});
  return r->as_array()[0].as_object().find("value") ? *r->as_array()[0].find("value")
                                                    : json::Value();
}

// One fixture: its answer line, or false when the samples cannot be written.
static bool analyse(const std::string& path, const std::string& samples_out) {
  auto audio = vorel::media::load_analysis_audio(path);
  json::Object out;
  if (!audio) {
    out.push_back("decodeError", json::Value(audio.error().message));
    std::cout << json::to_compact_string(json::Value(std::move(out))) << std::endl;
    return true;
  }
  {
    std::ofstream f(samples_out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(audio->samples.data()),
            static_cast<std::streamsize>(audio->samples.size() * sizeof(float)));
    if (!f) {
      std::cerr << "cannot write " << samples_out << "\n";
      return false;
    }
  }
  out.push_back("samples", json::Value(static_cast<unsigned long long>(audio->samples.size())));
  out.push_back("tempo", run(path, pa::ProcessorAnalysisCapability::BpmDetect));
  out.push_back("key", run(path, pa::ProcessorAnalysisCapability::KeyDetect));
  std::cout << json::to_compact_string(json::Value(std::move(out))) << std::endl;
  return true;
}

int main(int argc, char** argv) {
  if (argc == 3) return analyse(argv[1], argv[2]) ? 0 : 1;
  if (argc != 1) {
    std::cerr << "usage: vorel_dsp_harness [WAV SAMPLES_OUT]\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cerr << "expected WAV<TAB>SAMPLES_OUT\n";
      return 2;
    }
    if (!analyse(line.substr(0, tab), line.substr(tab + 1))) return 1;
  }
  return 0;
}
