#include "vorel/storage/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "test_util.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"

namespace vorel::storage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using test_support::NonFile;
using test_support::NonFileEntry;
using test_support::returns_beside_fifos;

TEST(ReadStoreFile, MissingFileIsNothing) {
  TempDir dir;
  auto r = read_store_file(dir / "absent.json", 100);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(ReadStoreFile, CapIsInclusive) {
  TempDir dir;
  write_file(dir / "ten.json", "0123456789");
  auto ok = read_store_file(dir / "ten.json", 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, "0123456789");

  auto big = read_store_file(dir / "ten.json", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, StoreReadError::Kind::TooLarge);
  EXPECT_EQ(big.error().text(), "document is larger than 9 bytes");
  EXPECT_EQ(big.error().code(), "document_too_large");

  write_file(dir / "empty.json", "");
  auto empty = read_store_file(dir / "empty.json", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(**empty, "");
}

// The largest cap has no "one byte more" to read up to: the whole file is
// still read, whether it holds less than one read's worth or more.
TEST(ReadStoreFile, LargestCapReadsTheWholeFile) {
  TempDir dir;
  const std::string small = "0123456789";
  const std::string large(200000, 'x');
  write_file(dir / "small.json", small);
  write_file(dir / "large.json", large);
  for (const auto& [name, want] : {std::pair{"small.json", small}, std::pair{"large.json", large}}) {
    auto r = read_store_file(dir / name, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(r && r->has_value()) << name;
    EXPECT_EQ(**r, want) << name;
  }
}

// A sparse file far above the cap is refused by its size, not read.
TEST(ReadStoreFile, SparseFileAboveTheCapIsRefusedBeforeItIsRead) {
  TempDir dir;
  const fs::path path = dir / "sparse.json";
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), off_t(2) << 30), 0);
  auto r = read_store_file(path, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreReadError::Kind::TooLarge);
  EXPECT_EQ(r.error().text(), "document is larger than 1048576 bytes");
}

// What is not a regular file is an I/O error at once, as an unreadable file
// is: a pipe is not waited on, a link to /dev/zero not read up to the cap
// (a cap of 1 GiB would read 1 GiB of zeros first), and the entry stays.
TEST(ReadStoreFile, WhatIsNotAFileIsAnIoErrorAtOnceAndStays) {
  struct Case {
    NonFile kind;
    const char* text;
  } const cases[] = {
      {NonFile::Fifo, "not a regular file"},
      {NonFile::ZeroLink, "not a regular file"},
      {NonFile::Socket, "No such device or address"},
      {NonFile::Folder, "Is a directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "store.json";
    NonFileEntry entry(path, c.kind);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (bool at : {false, true}) {
      const auto where = std::string(test_support::nonfile_name(c.kind)) + (at ? " at" : "");
      auto read = returns_beside_fifos({path}, [path, dir_fd, at] {
        return at ? read_store_file_at(dir_fd, "store.json", std::uint64_t(1) << 30,
                                       LinkRule::Follow)
                  : read_store_file(path, std::uint64_t(1) << 30);
      });
      ASSERT_TRUE(read) << where << ": the read waited";
      ASSERT_FALSE(*read) << where;
      EXPECT_EQ(read->error().kind, StoreReadError::Kind::Io) << where;
      EXPECT_EQ(read->error().code(), "io") << where;
      EXPECT_EQ(read->error().text(), c.text) << where;
    }
    ::close(dir_fd);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << test_support::nonfile_name(c.kind);
    EXPECT_EQ(after.st_mode, before.st_mode) << test_support::nonfile_name(c.kind);
  }
}

TEST(ReadStoreFile, LinksFollowOrAreRefused) {
  TempDir dir;
  write_file(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  auto followed = read_store_file(dir / "link.json", 10);
  ASSERT_TRUE(followed && followed->has_value());
  EXPECT_EQ(**followed, "{}");
  auto refused = read_store_file(dir / "link.json", 10, LinkRule::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io.code, std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace vorel::storage
