// SHA-256 of a 100 MiB file against sha256sum.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>

#include "peers.hpp"
#include "vorel/storage/hash.hpp"

namespace vorel::storage {
namespace {

// Writes 100 MiB of fixed-seed random data and has the sha256sum command hash the same file, so
// the digest is compared with an independent implementation.
TEST(Sha256Large, HundredMebibytesMatchSha256sum) {
  testpeers::ScratchDir dir;
  auto path = dir.path() / "big.bin";
  {
    // The inner scope closes the stream, so all data is flushed before hashing.
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(2024);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int mib = 0; mib < 100; ++mib) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto d = sha256_file(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, 100u << 20);

  std::string expected;
  FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
  std::array<char, 128> buf{};
  // The 64 hex digits come first in the output; no output leaves expected empty and fails the
  // comparison.
  if (std::fgets(buf.data(), buf.size(), pipe)) expected.assign(buf.data(), 64);
  ::pclose(pipe);
  EXPECT_EQ(d->hex, expected);

  // One byte under the size, the closest limit that must refuse.
  auto limited = sha256_file_limited_blocking(path, (100u << 20) - 1);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), "file is larger than 104857599 bytes");
}

}  // namespace
}  // namespace vorel::storage
