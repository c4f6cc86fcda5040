// Throughput of sha256_file on a 256 MiB file (page cache warm).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "vorel/storage/hash.hpp"

namespace {

// Measures hashing throughput for a file and for a string in memory. The file is written once
// before the timed loop, from a generator with a fixed seed, so its content is the same in each
// run; the process id in its name keeps simultaneous runs apart.
std::filesystem::path make_file(std::size_t bytes) {
  auto path =
      std::filesystem::temp_directory_path() / ("vorel-sha-bench-" + std::to_string(::getpid()));
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(1);
  std::vector<std::uint64_t> block(1 << 17);
  // Each block is 131072 * 8 bytes, or 1 MiB, so 256 MiB takes 256 writes. Other sizes round up to
  // a whole block.
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  return path;
}

void BM_Sha256File(benchmark::State& state) {
  // The argument counts MiB: 256 becomes 268435456 bytes.
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  auto path = make_file(bytes);
  for (auto _ : state) {
    auto d = vorel::storage::sha256_file(path);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Sha256File)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_Sha256Memory(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vorel::storage::sha256_hex(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Memory)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
