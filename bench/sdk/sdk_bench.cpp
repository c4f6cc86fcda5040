// Manifest validation speed, beside node's JSON.parse of the same text
// (bench/sdk/run.sh runs both).
//   vorel_sdk_bench generate DIR          writes manifest.json (~4 KB) and catalog.json (1,000
//   entries, ~4.5 MB) vorel_sdk_bench manifest FILE N       median µs of N parse+validate+typed
//   reads vorel_sdk_bench catalog FILE RUNS     median ms of RUNS parse+validate_public_catalog

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/sdk/validate.hpp"

namespace {

using vorel::json::Array;
using vorel::json::Object;
using vorel::json::Value;

// Writes sample plugin documents, or times how long parsing and validating one takes. When
// generating, the same builder supplies the single manifest and the thousand entries of the
// catalog. Otherwise the file is read once and each round parses the same text afresh, then
// validates it as a manifest or, for any other mode word, as a catalog. The printed median is in
// microseconds whichever mode ran.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the id depends on n, so the catalog's manifests have distinct ids and otherwise equal
// content. The bin of executable and the descriptorAsset of engine repeat the paths of two assets;
// change them together.
Value manifest(int n) {
  const std::string sha(64, 'a');
  Array assets;
  for (int i = 0; i < 4; ++i) {
    // Sizes grow by 1 MiB per part: i = 2 gives 3 * 1048576 = 3145728.
    Object a{{"path", "models/part-" + std::to_string(i) + ".gguf"},
             {"sha256", sha},
             {"bytes", 1048576.0 * (i + 1)},
             {"sources",
              Array{Value(Object{{"kind", "vendor"},
                                 {"url", "https://cdn.example.com/x/" + std::to_string(i)}}),
                    Value(Object{{"kind", "gcs"},
                                 {"url", "https://storage.example.com/y/" + std::to_string(i)}})}},
             {"platforms", Array{"linux", "win32-x64"}}};
    // Holds for parts 0 and 3, so the list mixes assets with and without accel.
    if (i % 3 == 0) a.insert("accel", Array{"cuda", "vulkan"});
    assets.push_back(Value(std::move(a)));
  }
  assets.push_back(
      Value(Object{{"path", "bin/server"},
                   {"sha256", sha},
                   {"bytes", 4096},
                   {"sources", Array{Value(Object{{"kind", "bundled"}, {"url", "https://b/s"}})}},
                   {"executable", true}}));
  assets.push_back(
      Value(Object{{"path", "engine/descriptor.json"},
                   {"sha256", sha},
                   {"bytes", 512},
                   {"sources", Array{Value(Object{{"kind", "vendor"}, {"url", "https://b/d"}})}}}));
  // The asset list is moved into this object, so everything has to be appended to it before this
  // point.
  Object m{
      {"id", "tq.vorel.engine.bench" + std::to_string(n)},
      {"name", "Bench Engine"},
      {"version", "1.2.3"},
      {"kind", "engine"},
      {"hostMinVersion", "0.1.0"},
      {"platforms", Array{"linux-x64", "win32-x64"}},
      {"capabilities", Array{"text-to-music", "repaint", "extend"}},
      {"slots", Array{Value(Object{
                    {"slot", "generate.advanced"}, {"entry", "ui/panel.js"}, {"priority", 10}})}},
      {"assets", std::move(assets)},
      {"executable", Object{{"bin", "bin/server"},
                            {"args", Array{"--model", "base"}},
                            {"healthTimeoutMs", 15000},
                            {"idleUnloadMinutes", 10}}},
      {"presets", Array{Value(Object{{"id", "fast"}, {"name", "Fast"}, {"minVramMb", 4096}}),
                        Value(Object{{"id", "hq"}, {"name", "High"}, {"minVramMb", 12288}})}},
      {"engine", Object{{"protocolVersion", 2},
                        {"descriptorAsset", "engine/descriptor.json"},
                        {"execution", "local-sidecar"},
                        {"adapterIngress", "vorel-root-v1"}}},
      {"configSchema",
       Object{{"type", "object"},
              {"properties", Object{{"steps", Object{{"type", "integer"}, {"minimum", 1}}}}}}},
      {"license", "Apache-2.0"},
      {"modelLicenses",
       Array{Value(Object{{"spdx", "LicenseRef-Bench"},
                          {"model", "bench-base"},
                          {"summary", "Research and commercial use with attribution."},
                          {"termsUrl", "https://example.com/terms"},
                          {"revision", "2024-01"}})}},
      {"author", Object{{"name", "Bench"}, {"url", "https://example.com"}}},
      {"bugUrl", "https://example.com/bugs"},
  };
  return Value(std::move(m));
}

// Sorts a copy, so the caller's order stays. For an even count it takes the upper of the two
// middle values, element 5000 of 10,000. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  using clock = std::chrono::steady_clock;
  if (mode == "generate") {
    const std::string dir = argv[2];
    // The folder has to exist already, as opening a stream does not create it. The temporary
    // stream closes, and so flushes, at the end of the statement.
    std::ofstream(dir + "/manifest.json") << vorel::json::json_to_indented_string(manifest(0), 2);
    Array plugins;
    for (int i = 0; i < 1000; ++i) {
      plugins.push_back(Value(Object{{"manifest", manifest(i)},
                                     {"channel", "stable"},
                                     {"publishedAt", "2026-01-01T00:00:00Z"}}));
    }
    Value catalog(Object{{"schemaVersion", 1},
                         {"generatedAt", "2026-01-01T00:00:00Z"},
                         {"plugins", std::move(plugins)}});
    std::ofstream(dir + "/catalog.json") << vorel::json::json_to_indented_string(catalog, 2);
    return 0;
  }
  // The second argument, a folder when generating, is a file from here on.
  const std::string text = read_file(argv[2]);
  const int n = argc > 3 ? std::atoi(argv[3]) : 10000;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(n));
  std::size_t ok = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = clock::now();
    auto v = vorel::json::parse(text);
    if (mode == "manifest") {
      // Adds 1 only when the text parsed and the validator accepted it. The && stops at a failed
      // parse, so v is not dereferenced without a value.
      ok += v && vorel::sdk::validate_plugin_manifest(*v, "manifest").has_value();
    } else {
      ok += v && vorel::sdk::validate_public_catalog(*v).has_value();
    }
    // The clock is read while v is still alive, so freeing the parsed tree is not part of the
    // figure, though freeing the validator's result is.
    times.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
  }
  // One failed round withholds the median, since a round that stops early would pull it down.
  if (ok != static_cast<std::size_t>(n)) {
    std::fprintf(stderr, "validation failed\n");
    return 1;
  }
  std::printf("%.2f\n", median(times));
  return 0;
}
