#include "vorel/host/hardware_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(PlannerInstalledPlugins, ListedUnreadableOrMissing) {
  TempDir dir;
  ::unsetenv("VOREL_PLUGINS_DIR");
  // No plugins folder yet: checked, nothing installed.
  auto none = planner_installed_plugins(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  fs::create_directories(dir.path() / "plugins" / "tq.b" / "2.0.0");
  write_file(dir.path() / "plugins" / "tq.b" / "current.txt", "2.0.0\n");
  fs::create_directories(dir.path() / "plugins" / "tq.a" / "1.0.0");  // no active version
  auto listed = planner_installed_plugins(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (hardware::InstalledPack{"tq.b", "2.0.0"}));

  // A folder that cannot be read is not "nothing installed".
  TempDir other;
  write_file(other.path() / "plugins", "not a folder");
  EXPECT_FALSE(planner_installed_plugins(other.path()));
}

}  // namespace
}  // namespace vorel::host
