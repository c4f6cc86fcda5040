// Times one operation of the adapter library, median of N runs, in
// milliseconds on stdout:
//   vorel_adapters_bench import <file> <work folder> <runs>
//   vorel_adapters_bench validate <file> <runs>
//   vorel_adapters_bench exe <file> <bytes> <sha256> <runs>   (the proof's executable check)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorel/adapters/compatibility_proof.hpp"
#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/adapters/safetensors.hpp"

namespace {

// Takes its samples by value, so the sort leaves the caller's vector in run order. It needs at
// least one sample; an even count gives the upper of the two middle values, so four samples give
// index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// f's own return value is dropped, so callers carry success out through a captured bool and test
// it after the clock has stopped.
template <class F>
double time_ms(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorel::adapters;
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  std::vector<double> times;
  if (mode == "import" && argc == 5) {
    const int runs = std::atoi(argv[4]);
    for (int i = 0; i < runs; ++i) {
      // A numbered root (root0, root1, ...) keeps one run from meeting the adapter that the run
      // before imported.
      const std::filesystem::path root = std::filesystem::path(argv[3]) / ("root" + std::to_string(i));
      auto lib = new_adapter_library(root);
      vorel::contract::AdapterImportDetails d;
      d.display_name = "bench";
      bool ok = true;
      // Creating the library and deleting the root stay outside the lambda, so the figure holds
      // the import alone.
      times.push_back(time_ms([&] { ok = import_adapter_locked(lib, argv[2], d, 1).has_value(); }));
      if (!ok) return 1;
      std::filesystem::remove_all(root);
    }
  } else if (mode == "validate") {
    const int runs = std::atoi(argv[3]);
    for (int i = 0; i < runs; ++i) {
      bool ok = true;
      // Here an empty result is the success, the reverse of the import and exe modes, hence the
      // negation.
      times.push_back(time_ms([&] { ok = !validate_safetensors_file(argv[2]).has_value(); }));
      if (!ok) return 1;
    }
  } else if (mode == "exe" && argc == 6) {
    const int runs = std::atoi(argv[5]);
    const std::uint64_t bytes = std::strtoull(argv[3], nullptr, 10);
    for (int i = 0; i < runs; ++i) {
      bool ok = true;
      times.push_back(time_ms([&] { ok = verify_engine_executable(argv[2], bytes, argv[4]).has_value(); }));
      if (!ok) return 1;
    }
  } else {
    return 2;
  }
  std::printf("%.3f\n", median(times));
  return 0;
}
