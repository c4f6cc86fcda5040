/*
 * Checks how a corrupt document is set aside: quarantine_corrupt moves it to a new, stamped name
 * and returns that path, and a missing file gives a not-found error.
 */
#include "vorel/storage/document.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorel::storage {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(QuarantineCorrupt, SetsAsideWithUtcStampAndNeverOverwrites) {
  TempDir dir;
  auto doc = dir / "library.json";
  write_file(doc, "{broken");
  auto first = quarantine_corrupt(doc);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(std::filesystem::exists(doc));
  EXPECT_EQ(read_file(*first), "{broken");
  std::string name = first->filename().string();
  ASSERT_TRUE(name.starts_with("library.json.corrupt-")) << name;
  std::string stamp = name.substr(std::string("library.json.corrupt-").size());
  // Eight date digits, the T at index 8, six time digits and the closing Z make sixteen.
  ASSERT_EQ(stamp.size(), 16u) << stamp;  // 20250131T091502Z
  EXPECT_EQ(stamp[8], 'T');
  EXPECT_EQ(stamp.back(), 'Z');

  // Two more within the same second take new names; nothing is lost.
  write_file(doc, "{second");
  auto second = quarantine_corrupt(doc);
  write_file(doc, "{third");
  auto third = quarantine_corrupt(doc);
  ASSERT_TRUE(second && third);
  // The first copy is read again after both later calls, since only then would an overwrite by one
  // of them show.
  EXPECT_EQ(read_file(*first), "{broken");
  EXPECT_EQ(read_file(*second), "{second");
  EXPECT_EQ(read_file(*third), "{third");
  EXPECT_NE(*second, *first);
  EXPECT_NE(*third, *second);
}

TEST(QuarantineCorrupt, MissingFileIsAnError) {
  TempDir dir;
  auto r = quarantine_corrupt(dir / "absent.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

}  // namespace
}  // namespace vorel::storage
