/*
 * Checks how the launch arguments and the environment decide which profile folder the host uses.
 * The flag parser yields an optional folder, and resolve_profile_dir turns that, the default
 * folder and the adopt choice into a data folder, an optional webview folder and a source label
 * for the profile line. The cases are plain path arithmetic on made-up paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorel/host/profile.hpp"

namespace vorel::host {
namespace {

using Args = std::vector<std::string>;

// Both spellings are accepted and the last one wins. The word after the flag is its value even if
// it looks like another flag, and a missing or empty value is an error, not an absent flag.
TEST(ParseProfileDirFlag, Forms) {
  struct Case {
    Args args;
    std::optional<std::string> value;
    bool fails = false;
  };
  const Case cases[] = {
      {{"vorel"}, std::nullopt},
      {{"vorel", "--profile-dir", "/p"}, "/p"},
      {{"vorel", "--profile-dir=/p"}, "/p"},
      {{"vorel", "--profile-dir=/a", "--profile-dir", "/b"}, "/b"},
      {{"vorel", "--profile-dir", "/a", "--profile-dir=/b"}, "/b"},
      {{"vorel", "--profile-dir", "--adopt-electron-profile"}, "--adopt-electron-profile"},
      {{"vorel", "--profile-dirx", "--profile-dir:/p"}, std::nullopt},
      {{"vorel", "--headless", "--profile-dir", "/p"}, "/p"},
      {{"vorel", "--profile-dir"}, std::nullopt, true},
      {{"vorel", "--profile-dir="}, std::nullopt, true},
      {{"vorel", "--profile-dir", ""}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = parse_profile_dir_flag(c.args);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "--profile-dir needs a directory");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.value);
    }
  }
  EXPECT_TRUE(single_instance_enabled({"vorel"}));
  // A flag without its directory names no profile, so it leaves the single-instance mode on. Only
  // the usable value in the next line turns it off.
  EXPECT_TRUE(single_instance_enabled({"vorel", "--profile-dir"}));
  EXPECT_FALSE(single_instance_enabled({"vorel", "--profile-dir=/p"}));
}

TEST(ResolveProfileDir, ThreeSources) {
  const std::filesystem::path def = "/home/u/.config/@vorel/shell";
  // The adopt choice is on as well, which shows that an explicit folder takes precedence over it.
  auto explicit_dir = resolve_profile_dir(kShellConfig, "/p", def, true);
  ASSERT_TRUE(explicit_dir);
  EXPECT_EQ(explicit_dir->data_dir, "/p/Vorel");
  EXPECT_EQ(explicit_dir->webview_dir, std::filesystem::path("/p/webview"));
  EXPECT_EQ(profile_line(kShellConfig, *explicit_dir),
            "vorel: profile /p/Vorel (from --profile-dir) [profile-dir-guard/1]");

  // Adopting uses the default folder itself, with nothing appended, and sets no webview folder.
  auto adopt = resolve_profile_dir(kShellConfig, std::nullopt, def, true);
  ASSERT_TRUE(adopt);
  EXPECT_EQ(adopt->data_dir, def);
  EXPECT_FALSE(adopt->webview_dir.has_value());
  EXPECT_EQ(adopt->source, "--adopt-electron-profile");

  // Without either choice the folder lies beside the default one: two levels up from
  // .config/@vorel/shell is .config, and Vorel-Tauri-Dev goes there.
  auto dev = resolve_profile_dir(kShellConfig, std::nullopt, def, false);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->data_dir, "/home/u/.config/Vorel-Tauri-Dev/Vorel");
  EXPECT_EQ(dev->webview_dir, std::filesystem::path("/home/u/.config/Vorel-Tauri-Dev/webview"));
  EXPECT_EQ(dev->source, "dev default");

  // "C:p" has a drive letter but no root, so it is refused as relative too.
  for (std::string rel : {"p", "./p", "C:p"}) {
    auto r = resolve_profile_dir(kShellConfig, rel, def, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "--profile-dir must be an absolute path, got " + rel);
  }
  // Only the root lies above /shell, so there is no folder two levels up to hold the development
  // profile.
  auto none = resolve_profile_dir(kShellConfig, std::nullopt, "/shell", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no app data dir above /shell");
}

TEST(AdoptLaunchFlags, ArgumentOrExactEnvironmentValue) {
  ::unsetenv("VOREL_ADOPT_ELECTRON_PROFILE");
  EXPECT_TRUE(adopt_launch_flags({"vorel", "--adopt-electron-profile"}));
  EXPECT_FALSE(adopt_launch_flags({"--adopt-electron-profile"}));  // the program itself
  ::setenv("VOREL_ADOPT_ELECTRON_PROFILE", "yes", 1);
  // Only the exact value 1 adopts the profile; other text such as yes is ignored.
  EXPECT_FALSE(adopt_launch_flags({"vorel"}));
  ::setenv("VOREL_ADOPT_ELECTRON_PROFILE", "1", 1);
  EXPECT_TRUE(adopt_launch_flags({"vorel"}));
  ::unsetenv("VOREL_ADOPT_ELECTRON_PROFILE");
}

// Appends the two levels that the development default above climbs back over.
TEST(DefaultProfileDir, UnderTheConfigurationFolder) {
  EXPECT_EQ(default_profile_dir(kShellConfig, "/home/u/.config"), "/home/u/.config/@vorel/shell");
}

}  // namespace
}  // namespace vorel::host
