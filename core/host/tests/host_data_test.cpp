/*
 * Checks small host helpers against real state: environment variables, a temporary folder tree,
 * captured log events and the output of the system's own uname. The logging tests share one
 * captured log, so each drains it with take() before the calls it wants to judge. The folder and
 * log tests then compare what was done with what was reported, while the version test compares two
 * independent sources of the same text.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_log.hpp"
#include "test_support.hpp"
#include "vorel/host/engine_staging.hpp"
#include "vorel/host/host_data.hpp"
#include "vorel/host/host_events.hpp"

namespace vorel::host {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(TracksFolder, EnvironmentOverride) {
  ::unsetenv("VOREL_TRACKS_DIR");
  // With the variable unset, the folder is "tracks" under the data folder.
  EXPECT_EQ(tracks_folder("/data"), "/data/tracks");
  ::setenv("VOREL_TRACKS_DIR", "", 1);
  // A variable that is set but empty counts as unset, so the default returns instead of an empty
  // path.
  EXPECT_EQ(tracks_folder("/data"), "/data/tracks");
  ::setenv("VOREL_TRACKS_DIR", "/elsewhere/t", 1);
  EXPECT_EQ(tracks_folder("/data"), "/elsewhere/t");
  ::unsetenv("VOREL_TRACKS_DIR");
}

TEST(EvidenceEntry, FoundOrNamed) {
  json::Object evidence{{"seed", 7}, {"model", "m"}};
  EXPECT_EQ(evidence_entry(evidence, "seed")->as_u64(), 7u);
  EXPECT_EQ(evidence_entry(evidence, "lyrics").error(), "generation evidence has no lyrics");
}

TEST(EngineStaging, KeepsProbesRemovesTheRestAndNeverFollowsLinks) {
  auto& log = testing::captured_log();
  TempDir data, outside;
  auto staging = data.path() / "engine-staging";
  write_file(staging / "engine-actions-probe-1" / "keep.txt", "k");
  write_file(staging / "old-engine" / "deep" / "file.bin", "x");
  write_file(staging / "stray.tmp", "x");
  write_file(outside.path() / "target" / "precious.txt", "p");
  // The link's target lies outside the staging folder; a sweep that followed it would delete
  // precious.txt.
  std::filesystem::create_directory_symlink(outside.path() / "target", staging / "link");
  log.take();
  sweep_engine_staging(data.path());
  EXPECT_TRUE(std::filesystem::exists(staging / "engine-actions-probe-1" / "keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(staging / "old-engine"));
  EXPECT_FALSE(std::filesystem::exists(staging / "stray.tmp"));
  EXPECT_FALSE(std::filesystem::is_symlink(staging / "link"));
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "target" / "precious.txt"));
  auto removed = log.with_message("removed stale engine staging");
  ASSERT_EQ(removed.size(), 3u);
  // The three removals sort as "link", "old-engine", "stray.tmp", so the link comes first.
  EXPECT_EQ(removed[0].field("path"), (staging / "link").string());  // path order
  EXPECT_EQ(removed[0].level, Level::Info);

  log.take();
  sweep_engine_staging(data.path() / "missing");
  EXPECT_TRUE(log.take().empty());
}

TEST(HostEvents, LevelsAndFields) {
  auto& log = testing::captured_log();
  log.take();
  // At Warn only the missing runtime gets through: the runtime and pairing-started events are
  // filtered out, leaving one event of three.
  log.min_level = Level::Warn;
  NodeRuntime rt{"/opt/vorel/node/node", NodeRuntimeSource::Bundled};
  emit_node_runtime(rt, "20.11.1");
  emit_lan_pairing_started("192.168.1.5:47600");
  emit_no_node_runtime(kNoBundledNodeRuntime);
  auto events = log.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "no node runtime: Node-script sidecars are refused");
  EXPECT_EQ(events[0].target, "vorel_desktop_lib::core_host");
  EXPECT_EQ(events[0].field("reason"), kNoBundledNodeRuntime);

  log.min_level = Level::Debug;
  emit_node_runtime(rt, "20.11.1");
  emit_node_runtime(rt, std::nullopt);
  emit_reserved_listener_unusable("127.0.0.1:0", "Bad file descriptor");
  emit_lan_pairing_failed("boom");
  events = log.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].field("source"), "Bundled");
  // The optional version is logged in its wrapped form, Some("...") with inner quotes or None, not
  // as the bare text.
  EXPECT_EQ(events[0].field("version"), "Some(\"20.11.1\")");
  EXPECT_EQ(events[1].field("version"), "None");
  EXPECT_EQ(events[2].field("addr"), "127.0.0.1:0");
  EXPECT_EQ(events[3].target, "vorel_desktop_lib::core_host::pair_glue");
  EXPECT_EQ(events[3].level, Level::Error);
}

}  // namespace
}  // namespace vorel::host

#include "vorel/host/host_facts.hpp"

namespace vorel::host {
namespace {

// Keeps the first line of the command's output, up to 255 characters, without its newline; if
// popen fails the result is empty.
std::string uname_output(const char* command) {
  std::string out;
  if (FILE* p = ::popen(command, "r")) {
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(OsVersionString, KernelNameAndRelease) {
  EXPECT_EQ(os_version_string(), uname_output("uname -sr"));
  EXPECT_EQ(os_release_string(), uname_output("uname -r"));
}

}  // namespace
}  // namespace vorel::host
