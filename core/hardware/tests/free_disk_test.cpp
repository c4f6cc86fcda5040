/*
 * Checks free_disk_bytes against the system's `stat` tool, and on paths that must give no answer.
 * The tests that need a real path make their own temporary folder.
 */
#include "vorel/hardware/free_disk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "vorel/test_support/temp_dir.hpp"

namespace {

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty result makes the number extraction in the caller fail, so a missing shell shows up as
  // a failed assertion.
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

TEST(FreeDisk, AgreesWithStatOnTheSameFolder) {
  vorel::test_support::TempDir dir("vorel-hardware");
  const auto ours = vorel::hardware::free_disk_bytes(dir.path().string());
  ASSERT_TRUE(ours.has_value());
  std::istringstream in(run_command("stat -f -c '%a %S' '" + dir.path().string() + "'"));
  unsigned long long blocks = 0, block_size = 0;
  ASSERT_TRUE(in >> blocks >> block_size);
  // `%a` counts the blocks open to ordinary users and `%S` is the block size, so the product is in
  // bytes.
  const unsigned long long theirs = blocks * block_size;
  // Other programs write to the same volume between the two readings.
  const long double diff = static_cast<long double>(*ours) - static_cast<long double>(theirs);
  // Up to 256 MiB of drift is accepted. The difference is signed, so it cannot wrap when ours is
  // the smaller reading.
  EXPECT_LT(diff < 0 ? -diff : diff, 256.0L * 1024 * 1024) << *ours << " vs " << theirs;
}

TEST(FreeDisk, MissingPathIsAbsentEvenOnAnExistingVolume) {
  vorel::test_support::TempDir dir("vorel-hardware");
  EXPECT_FALSE(vorel::hardware::free_disk_bytes((dir.path() / "nope").string()).has_value());
  EXPECT_FALSE(vorel::hardware::free_disk_bytes("").has_value());
  // The explicit length 3 keeps the zero byte inside the string; without it the path would be just
  // "a".
  EXPECT_FALSE(vorel::hardware::free_disk_bytes(std::string("a\0b", 3)).has_value());
}

TEST(FreeDisk, FileAnswersForItsVolume) {
  vorel::test_support::TempDir dir("vorel-hardware");
  const auto file = dir.path() / "f";
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_TRUE(vorel::hardware::free_disk_bytes(file.string()).has_value());
}

}  // namespace
