/*
 * Checks the files through which the program makes itself known to sibling apps: a lasting
 * registration under apps/<id> and a run advert for the running instance. Each test points both
 * folders into its own temporary directory, so nothing is shared between tests. The helpers build
 * records that the writers accept, and a test spoils one field when it wants a refusal. The checks
 * cover what ends up on disk as well as the returned outcome: modes, timestamps and leftover
 * temporary files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorel/plugins/sibling_files.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vorel;
using namespace vorel::plugins;

namespace {

// A record that is accepted as it stands. The braced values fill launch, ipc and the accepts entry
// by position, so reordering the members of those structs would silently change what is written
// here.
sdk::TaqenPlugin manifest() {
  sdk::TaqenPlugin p;
  p.schema = "taqen-plugin/1";
  p.id = "com.taqentaqen.vorel";
  p.name = "Vorel";
  p.version = "0.1.0";
  p.publisher = "Taqen Taqen LLC";
  p.api_version = 1;
  p.core_api = "v1";
  p.icon.png = "icon.png";
  p.launch = {"/usr/bin/vorel", true, 15000};
  p.ipc = {"http-loopback", "/v1/taqen"};
  p.verbs.accepts.push_back({"analysis.result", 1, {}, {}, {}});
  return p;
}

// Only the instance id varies, because removal of an advert depends on it.
sdk::TaqenRun run_record(std::string instance) {
  sdk::TaqenRun r;
  r.schema = "taqen-run/1";
  r.id = "com.taqentaqen.vorel";
  r.pid = 1234;
  r.exe = "/usr/bin/vorel";
  r.port = 40000;
  r.instance_id = std::move(instance);
  r.started_at = "2025-01-01T00:00:00Z";
  r.intro_secret = std::string(64, 'a');
  return r;
}

// The mask keeps the nine permission bits and drops the file type. If stat fails, the zeroed
// struct gives 0, which matches none of the expected modes.
unsigned file_mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, so the content checks fail instead of
// stopping the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(SiblingFiles, UnsafeIdsAndIconNames) {
  test_support::TempDir dir{"vorel-sibfiles"};
  SiblingFolders f{dir.path() / "reg", dir.path() / "runs"};
  // The 129-letter id is one over the limit; the 128-letter one further down is accepted.
  for (std::string id : std::vector<std::string>{".", "..", "a/b", "", "-a", std::string(129, 'a'), "a\tb"}) {
    auto p = run_advert_path(f, id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().kind, SiblingFileError::Kind::UnsafeAppId);
  }
  // The id is quoted in the message with its quote, backslash and tab escaped, so the text stays
  // on one line whatever the id holds.
  EXPECT_EQ(fmt_sibling_file_error(run_advert_path(f, "a\"b\\c\td").error()),
            R"(unsafe taqen app id "a\"b\\c\td")");
  EXPECT_TRUE(run_advert_path(f, std::string(128, 'a')));
  auto icon = write_taqen_plugin_json(f, manifest(), {{"../icon.png", "x"}});
  ASSERT_FALSE(icon);
  EXPECT_EQ(fmt_sibling_file_error(icon.error()), R"(unsafe icon file name "../icon.png")");
  // The icon name is checked before any folder is made, so a refused registration leaves no trace
  // on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "reg"));
  auto bad = manifest();
  bad.core_api = "v2";
  auto refused = write_taqen_plugin_json(f, bad, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fmt_sibling_file_error(refused.error()).starts_with("refused: "));
}

TEST(SiblingFiles, RegistrationOutcomes) {
  test_support::TempDir dir{"vorel-sibfiles"};
  SiblingFolders f{dir.path() / "reg", dir.path() / "runs"};
  std::vector<SiblingAsset> icon{{"icon.png", "PNG1"}};
  EXPECT_EQ(*write_taqen_plugin_json(f, manifest(), icon), RegistrationOutcome::Created);
  fs::path folder = dir.path() / "reg" / "apps" / "com.taqentaqen.vorel";
  // The timestamp is kept to show that an unchanged manifest is not written again, which the
  // outcome value alone would not prove.
  auto stamp = fs::last_write_time(folder / "taqen-plugin.json");
  EXPECT_EQ(*write_taqen_plugin_json(f, manifest(), icon), RegistrationOutcome::Unchanged);
  EXPECT_EQ(fs::last_write_time(folder / "taqen-plugin.json"), stamp);
  // A changed icon is rewritten while the manifest stays unchanged.
  EXPECT_EQ(*write_taqen_plugin_json(f, manifest(), {{"icon.png", "PNG2"}}),
            RegistrationOutcome::Unchanged);
  // The outcome speaks only of the manifest, so the icon has to be read back to see that it was
  // replaced.
  EXPECT_EQ(slurp(folder / "icon.png"), "PNG2");
  // A manifest that differs from the wanted one is overwritten whole, and the outcome is then
  // Updated rather than Created.
  std::ofstream(folder / "taqen-plugin.json") << "{\"schema\":\"taqen-plugin/1\"}";
  EXPECT_EQ(*write_taqen_plugin_json(f, manifest(), icon), RegistrationOutcome::Updated);
  EXPECT_TRUE(slurp(folder / "taqen-plugin.json").find("\"Taqen Taqen LLC\"") != std::string::npos);
  // Whichever path a write took, no temporary file may stay next to the finished ones.
  for (auto& e : fs::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST(SiblingFiles, AdvertOwnerOnlyAndRemoval) {
  test_support::TempDir dir{"vorel-sibfiles"};
  SiblingFolders f{dir.path() / "reg", dir.path() / "runs"};
  fs::create_directories(f.advert_dir);
  // The folder starts open to everyone, so the 0700 below shows that the writer tightens a folder
  // that already exists and not just one it creates.
  fs::permissions(f.advert_dir, fs::perms::all);
  ASSERT_TRUE(write_run_advert(f, run_record("a" + std::string(31, '0'))));
  fs::path advert = f.advert_dir / "com.taqentaqen.vorel.json";
  EXPECT_EQ(file_mode_of(f.advert_dir), 0700u);
  EXPECT_EQ(file_mode_of(advert), 0600u);
  EXPECT_TRUE(slurp(advert).find("\n  \"introSecret\": ") != std::string::npos);

  // A port of 0 is refused by validation, and the advert written before is still there for the
  // removal checks.
  auto bad = run_record("a" + std::string(31, '0'));
  bad.port = 0;
  auto refused = write_run_advert(f, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SiblingFileError::Kind::Refused);

  // Another instance's advert stays; our own goes; a missing one is fine.
  ASSERT_TRUE(remove_run_advert(f, "com.taqentaqen.vorel", "b" + std::string(31, '0')));
  EXPECT_TRUE(fs::exists(advert));
  // The instance id must match the one in the file for the advert to go. This keeps a closing
  // instance from deleting the advert of another one that has since replaced it.
  ASSERT_TRUE(remove_run_advert(f, "com.taqentaqen.vorel", "a" + std::string(31, '0')));
  EXPECT_FALSE(fs::exists(advert));
  EXPECT_TRUE(remove_run_advert(f, "com.taqentaqen.vorel"));

  // A rename onto a folder fails, names its step and leaves no temporary file.
  fs::create_directories(advert / "x");
  // The advert path is now a non-empty folder, so everything up to the final rename works and only
  // that step fails. The temporary file already exists by then and has to be cleaned up.
  auto failed = write_run_advert(f, run_record("a" + std::string(31, '0')));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fmt_sibling_file_error(failed.error()).starts_with("rename " + advert.string() + ": "));
  for (auto& e : fs::directory_iterator(f.advert_dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}
