// Decodes a WAV file as the built-in runner does, writes the mono samples
// (little-endian float32) to SAMPLES_OUT, and prints what the built-in
// provider's detect gives for each capability on its own:
//   {"samples": N, "tempo": <value or {"error": text}>, "key": <...>}
// A decoding failure prints {"decodeError": text}.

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

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorel_dsp_harness WAV SAMPLES_OUT\n";
    return 2;
  }
  const std::string path = argv[1];
  auto audio = vorel::media::load_analysis_audio(path);
  json::Object out;
  if (!audio) {
    out.push_back("decodeError", json::Value(audio.error().message));
    std::cout << json::to_compact_string(json::Value(std::move(out))) << "\n";
    return 0;
  }
  {
    std::ofstream f(argv[2], std::ios::binary);
    f.write(reinterpret_cast<const char*>(audio->samples.data()),
            static_cast<std::streamsize>(audio->samples.size() * sizeof(float)));
    if (!f) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
  }
  out.push_back("samples", json::Value(static_cast<unsigned long long>(audio->samples.size())));
  out.push_back("tempo", run(path, pa::ProcessorAnalysisCapability::BpmDetect));
  out.push_back("key", run(path, pa::ProcessorAnalysisCapability::KeyDetect));
  std::cout << json::to_compact_string(json::Value(std::move(out))) << "\n";
  return 0;
}
