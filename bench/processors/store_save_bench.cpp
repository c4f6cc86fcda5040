// Saving a large processor store in-process: 10,000 jobs and 20,000
// results with extra members (about 20 MB). Writes the document to
// <dir>/reference.json for the node side, then times `rounds` saves of the
// loaded document (text, temporary file, fsync, rename, folder fsync) and
// prints the median in milliseconds.
// Usage: vorel_processor_store_bench <dir> [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorel/processors/store.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vp = vorel::processors;

// Builds a processor store document as text, parses it, installs the result in a store and times
// repeated saves of it. The unparsed text also goes to a file of its own, so another program can
// be timed on the same content. All setup stays off the clock: only the blocking wait for one save
// lies between the two clock reads. A failed parse or save ends the run before a median is
// printed.
static std::string hex64(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// Joins raw JSON pieces, so commas and brackets have to balance across the literals. Jobs and
// results cover the same 5,000 tracks: jobs 6 and 7 belong to track-3, and so do results 12 to 15.
static std::string document() {
  std::string s = R"({"version":2,"settings":{"defaults":{"bpm-detect":"tq.vorel.builtin.dsp"},)"
                  R"("providers":[],"acknowledgements":{}},"jobs":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i) s += ',';
    s += R"({"id":"job-)" + std::to_string(i) + R"(","trackId":"track-)" + std::to_string(i / 2) +
         R"(","capabilities":["bpm-detect","key-detect"],"pluginId":"tq.vorel.builtin.dsp",)"
         R"("pluginVersion":"1.0.0","status":"done","attempts":1,"progress":1,"sourceSha256":")" +
         hex64(i) + R"(","config":{},"configHash":")" + hex64(i + 7) +
         R"(","createdAt":1700000000000,"updatedAt":1700000001234,"note":{"by":"older build","n":)" +
         std::to_string(i) + "}}";
  }
  s += R"(],"results":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) s += ',';
    const bool tempo = i % 2 == 0;
    // The ".25," appended after computeMs makes it a fraction: i = 950 gives 100 + 50 and so
    // 150.25.
    s += R"({"trackId":"track-)" + std::to_string(i / 4) +
         R"(","pluginId":"tq.vorel.builtin.dsp","pluginVersion":"1.0.0","resultSchema":1,)"
         R"("sourceSha256":")" + hex64(i) + R"(","configHash":")" + hex64(3) +
         R"(","computedAt":1700000002000,"computeMs":)" + std::to_string(100 + i % 900) + ".25," +
         (tempo ? R"("capability":"bpm-detect","value":{"schemaVersion":1,"bpm":120.5,"confidence":0.75,"alternatives":[{"bpm":60.25,"confidence":0.5}]})"
                : R"("capability":"key-detect","value":{"schemaVersion":1,"pitchClass":"A","mode":"minor","confidence":0.5,"alternatives":[]})") +
         R"(,"extra":"kept"})";
  }
  s += R"(],"benchmarks":[],"note":"top-level extra"})";
  return s;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  std::filesystem::create_directories(dir);
  const std::string text = document();
  std::ofstream(dir / "reference.json") << text;
  auto doc = vp::parse_processor_store_doc(text);
  if (!doc) return 1;
  // Declared before the store that uses it, so it is destroyed after the store.
  vorel::runtime::Runtime rt({2, 2});
  vp::ProcessorStore store(rt, dir / "processor-jobs.json");
  store.install_for_test(std::move(*doc));
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto saved = vorel::runtime::block_on(rt, store.save());
    const auto t1 = std::chrono::steady_clock::now();
    // Both layers have to hold: what block_on returns, and the result of the save inside it.
    if (!saved || !*saved) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // For 15 rounds this is element 7, with seven values on either side. It needs at least one
  // round.
  std::printf("vorel save median %.2f ms (%zu bytes)\n", ms[ms.size() / 2],
              static_cast<std::size_t>(std::filesystem::file_size(dir / "processor-jobs.json")));
  return 0;
}
