/*
 * Checks which kinds of folder entry may be opened as regular files, for reading, for writing and
 * for digests, and that no opening waits on a pipe. The fixture fills a fresh folder before each
 * test, and table rows then name an entry and the outcome expected of it. Calls that could block
 * run inside `returns_beside_fifos`, whose empty result is reported as having waited, and
 * `outcome_of` folds what they return into one comparable value. The remaining tests cover the
 * descriptor handed back: its flags, its stat and who has to close it.
 */
#include "vorel/storage/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"

namespace vorel::storage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using test_support::BoundSocket;
using test_support::make_fifo;
using test_support::returns_beside_fifos;

enum class Want { Opened, NotRegular, Folder, Loop, Missing, Other };

// The folder test has to come before the general one: `is_not_regular_file` is also true for
// EISDIR, so in the other order a folder would come out as NotRegular and the Folder rows would
// fail. Codes without a branch of their own, such as ENXIO for a socket, end as Other.
Want outcome_of(const std::expected<RegularFile, IoError>& r) {
  if (r) return Want::Opened;
  if (r.error().code == std::errc::is_a_directory) return Want::Folder;
  if (is_not_regular_file(r.error())) return Want::NotRegular;
  if (r.error().code == std::errc::too_many_symbolic_link_levels) return Want::Loop;
  if (r.error().is_not_found()) return Want::Missing;
  return Want::Other;
}

class RegularFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  // Initialised from `tmp`, so it must stay declared after it: members are built in declaration
  // order.
  fs::path dir = tmp.path();
  void SetUp() override {
    write_file(dir / "file", "abc");
    make_fifo(dir / "fifo");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "to-file");
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    // Reading /dev/zero never reaches an end, so code that followed this link and read until end
    // of file would not return.
    fs::create_symlink("/dev/zero", dir / "to-zero");
  }
};

// Every kind of entry, through both openings and both link rules. Any
// opening that waited for a writer of the pipe fails the row instead of
// holding the test.
TEST_F(RegularFiles, OnlyRegularFilesOpenAndNothingWaits) {
  BoundSocket socket(dir / "socket");
  struct Case {
    const char* name;
    // The expected outcomes under LinkRule::Follow and LinkRule::Refuse. They differ only in the
    // rows for links: refusing reports the link itself as Loop, whatever it points to.
    Want follow, refuse;
  } const cases[] = {
      {"file", Want::Opened, Want::Opened},
      {"fifo", Want::NotRegular, Want::NotRegular},
      {"folder", Want::Folder, Want::Folder},
      {"to-file", Want::Opened, Want::Loop},
      {"to-fifo", Want::NotRegular, Want::Loop},
      {"to-zero", Want::NotRegular, Want::Loop},
      {"/dev/null", Want::NotRegular, Want::NotRegular},
      // A socket cannot be opened at all (ENXIO): refused, not a refusal
      // of the file type.
      {"socket", Want::Other, Want::Other},
      {"missing", Want::Missing, Want::Missing},
  };
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::vector<fs::path> fifos{dir / "fifo"};
  for (const Case& c : cases) {
    const fs::path path = c.name[0] == '/' ? fs::path(c.name) : dir / c.name;
    for (LinkRule rule : {LinkRule::Follow, LinkRule::Refuse}) {
      const Want want = rule == LinkRule::Follow ? c.follow : c.refuse;
      const char* rule_name = rule == LinkRule::Follow ? "follow" : "refuse";
      auto by_path = returns_beside_fifos(
          fifos, [path, rule] { return outcome_of(open_regular_file(path, rule)); });
      // Two layers are checked here: the outer value says whether the call came back at all, the
      // inner one is its outcome. The assertion must come first, since an empty result cannot be
      // dereferenced.
      ASSERT_TRUE(by_path) << c.name << " " << rule_name << ": the opening waited";
      EXPECT_EQ(*by_path, want) << c.name << " " << rule_name;
      auto at = returns_beside_fifos(fifos, [dir_fd, path, rule] {
        return outcome_of(open_regular_file_at(dir_fd, path.c_str(), rule));
      });
      ASSERT_TRUE(at) << c.name << " " << rule_name << ": the opening at the folder waited";
      EXPECT_EQ(*at, want) << c.name << " " << rule_name << " at the folder";
    }
  }
  ::close(dir_fd);
}

// Opening for writing under a fixed name: only a regular file (made when
// missing) opens, nothing is written through a link, and a pipe is refused
// at once, with or without a reader at its other end.
TEST_F(RegularFiles, WritingOpensOnlyRegularFilesAndNothingWaits) {
  // Kept open through the loop so that "fifo" has a reader, while "lonely-fifo" has none. Opening
  // a pipe for writing without blocking fails with ENXIO when nobody reads it, hence Other for the
  // lonely one; with a reader the refusal is about the file type. O_NONBLOCK also lets this open
  // return although there is no writer yet.
  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  make_fifo(dir / "lonely-fifo");
  struct Case {
    const char* name;
    Want want;
  } const cases[] = {
      {"file", Want::Opened},         {"missing", Want::Opened},
      {"fifo", Want::NotRegular},     {"lonely-fifo", Want::Other},  // ENXIO
      {"folder", Want::Folder},       {"to-file", Want::Loop},
      {"to-zero", Want::Loop},
  };
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::vector<fs::path> fifos{dir / "fifo", dir / "lonely-fifo"};
  for (const Case& c : cases) {
    // The pass by path runs first, so it is the one that creates "missing"; the pass at the folder
    // then finds the file already there.
    for (bool at : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (at ? " at the folder" : ""));
      // `dir` is a member of the fixture, so the init capture binds it by reference under its own
      // name instead of capturing `this`.
      auto opened = returns_beside_fifos(fifos, [&dir = dir, dir_fd, name = c.name, at] {
        return outcome_of(at ? open_regular_file_for_writing_at(dir_fd, name, WriteStart::Append, 0600)
                             : open_regular_file_for_writing(dir / name, WriteStart::Append, 0600));
      });
      ASSERT_TRUE(opened) << "the opening waited";
      EXPECT_EQ(*opened, c.want);
    }
  }
  ::close(dir_fd);
  ::close(reader);
  EXPECT_EQ(test::read_file(dir / "file"), "abc");  // appending keeps what was there
  // 0600 is owner read (0400) plus owner write (0200), so the created file must grant nothing to
  // group or others.
  EXPECT_EQ(fs::status(dir / "missing").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // "file" still holds "abc" here. Were it not emptied, writing one byte at the start would leave
  // "zbc" instead of "z".
  auto emptied = open_regular_file_for_writing(dir / "file", WriteStart::Truncate, 0600);
  ASSERT_TRUE(emptied) << emptied.error().text();
  // The descriptor handed out must be in blocking mode, so that its users need not handle EAGAIN.
  EXPECT_EQ(::fcntl(emptied->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::write(emptied->fd(), "z", 1), 1);
  EXPECT_EQ(test::read_file(dir / "file"), "z");
}

TEST_F(RegularFiles, AnOpenedFileReadsBlockingWithItsStat) {
  auto f = open_regular_file(dir / "file", LinkRule::Refuse);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(f->stat().st_size, 3);
  // One zeroed byte more than the content: the three bytes read leave a terminator in place, which
  // the string comparison below relies on.
  char buf[4] = {};
  EXPECT_EQ(::read(f->fd(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  // Moving hands the descriptor over; release gives it away.
  RegularFile moved = std::move(*f);
  EXPECT_FALSE(*f);
  // After `release` the caller owns the number. The close that follows succeeds only because
  // neither the move nor the release has closed it.
  const int fd = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(::close(fd), 0);
}

TEST_F(RegularFiles, SettlingADescriptorOpenedElsewhere) {
  const int file = ::open((dir / "file").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // Success returns the stat and also changes the descriptor: O_NONBLOCK, set by the open above,
  // is cleared afterwards.
  auto st = settle_regular_file(file);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 3);
  EXPECT_EQ(::fcntl(file, F_GETFL) & O_NONBLOCK, 0);
  ::close(file);

  // Without O_NONBLOCK this open would itself wait for a writer, and there would be no descriptor
  // to settle.
  const int fifo = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  auto refused = settle_regular_file(fifo);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_not_regular_file(refused.error()));
  EXPECT_EQ(refused.error().text(), "not a regular file");
  // The descriptor is still the caller's, still open.
  EXPECT_EQ(::close(fifo), 0);
}

TEST_F(RegularFiles, TheRefusalIsItsOwnKind) {
  EXPECT_TRUE(is_not_regular_file(not_regular_file_error()));
  // A folder counts as not regular too, although it keeps its own error code; `outcome_of` depends
  // on both facts.
  EXPECT_TRUE(is_not_regular_file(io_error_from_errno(EISDIR)));
  EXPECT_FALSE(is_not_regular_file(io_error_from_errno(EINVAL)));
  EXPECT_FALSE(is_not_regular_file(io_error_from_errno(ENOENT)));
  // Were the refusal also "not found", a pipe in a file's place could be taken for a missing file.
  EXPECT_FALSE(not_regular_file_error().is_not_found());
}

// The file digest opens through the same rule: a pipe or a link to a device
// is refused at once rather than waited on or read without end.
TEST_F(RegularFiles, DigestsRefuseWhatIsNotAFile) {
  for (const char* name : {"fifo", "to-fifo", "to-zero"}) {
    const fs::path path = dir / name;
    auto digest = returns_beside_fifos({dir / "fifo"}, [path] { return sha256_file(path); });
    ASSERT_TRUE(digest) << name << ": the digest waited";
    ASSERT_FALSE(*digest) << name;
    EXPECT_TRUE(is_not_regular_file(digest->error())) << name << ": " << digest->error().text();
    auto limited = returns_beside_fifos(
        {dir / "fifo"}, [path] { return sha256_file_limited_blocking(path, 1 << 20); });
    ASSERT_TRUE(limited) << name << ": the limited digest waited";
    ASSERT_FALSE(*limited) << name;
    // The text matters for "to-zero": a limit of 1 << 20 (1048576) bytes would also end an endless
    // read, but with a different reason than the file type.
    EXPECT_EQ(limited->error().text(), "not a regular file") << name;
  }
  // Links as such are not refused by the digest: one that leads to a regular file yields the
  // digest of its target.
  auto file = sha256_file(dir / "to-file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->hex, sha256_hex("abc"));
}

}  // namespace
}  // namespace vorel::storage
