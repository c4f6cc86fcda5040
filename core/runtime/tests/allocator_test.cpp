#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "vorel/runtime/runtime.hpp"

namespace vorel::runtime {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The server's pattern after a burst: many threads allocate small pieces,
// another frees them. What they took must not stay resident after the
// release, whichever arenas and caches it went through.
TEST(ReleaseFreeMemory, GivesBackWhatManyThreadsFreed) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's allocator holds freed blocks in its quarantine and
  // is not the one this release drives.
  GTEST_SKIP() << "the program's allocator is not in use under AddressSanitizer";
#endif
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kPieces = 3000;
  constexpr std::size_t kPiece = 3000;  // 9 MB a thread, 54 MB in all
  release_free_memory();
  const std::size_t before = resident_bytes();
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out = kept[t]] {
      for (std::size_t i = 0; i < kPieces; ++i) {
        out.emplace_back(new char[kPiece]);
        std::memset(out.back().get(), 1, kPiece);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::size_t loaded = resident_bytes();
  ASSERT_GT(loaded, before + kThreads * kPieces * kPiece / 2);
  kept.clear();
  release_free_memory();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + (8u << 20)) << "before " << before << ", loaded " << loaded;
}

}  // namespace
}  // namespace vorel::runtime
