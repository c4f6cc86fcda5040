/*
 * Checks the plugin id rule and how EngineDefaults reads, writes and remembers the engine chosen
 * for an operation. The EngineDefaults tests work on real files in a temporary folder made for the
 * case, so no state passes between tests. Expected failures show up as an empty optional on reads
 * and as an error on writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vorel/engine/registry.hpp"
#include "vorel/test_support/temp_dir.hpp"

using namespace vorel::engine;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A hyphen passes in a later segment (tq.my-engine.v2) but not in the first (t-q.e), and one
// segment alone is not enough.
TEST(PluginIds, Rule) {
  struct { const char* id; bool ok; } cases[] = {
      {"tq.e", true}, {"tq.my-engine.v2", true}, {"tq", false}, {"Tq.e", false},
      {"tq..e", false}, {"tq.e_x", false}, {"t-q.e", false}, {"tq.e.", false}};
  for (const auto& c : cases) EXPECT_EQ(is_plugin_id(c.id), c.ok) << c.id;
}

TEST(EngineDefaults, LoadingCases) {
  // The last case is well-formed JSON with a valid engine id, but its padding takes it past 16,400
  // bytes.
  struct { std::string text; std::optional<std::string> want; } cases[] = {
      {R"({"version":1,"operations":{"music.generate":"tq.e"}})", "tq.e"},
      {R"({"version":1.0,"operations":{"music.generate":"tq.e"}})", "tq.e"},
      {R"({"version":2,"operations":{"music.generate":"tq.e"}})", std::nullopt},
      {R"({"version":1,"operations":{"music.generate":"Tq.E"}})", std::nullopt},
      {R"({"version":1,"operations":{"music.other":"tq.e"}})", std::nullopt},
      {R"({"version":1,"operations":[]})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"version":1,"operations":{"music.generate":"tq.e"},"pad":")" + std::string(16400, 'x') + "\"}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    vorel::test_support::TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // EngineDefaults looks at it.
    std::ofstream(dir / "engine-defaults.json") << c.text;
    EngineDefaults d(dir / "engine-defaults.json");
    EXPECT_EQ(d.engine_default_for_operation("music.generate"), c.want) << c.text.substr(0, 60);
  }
}

TEST(EngineDefaults, WritesKeepOtherKeysAndSetDamagedFilesAside) {
  vorel::test_support::TempDir dir;
  const auto path = dir / "engine-defaults.json";
  std::ofstream(path) << R"({"version":1,"operations":{},"note":"kept"})";
  {
    EngineDefaults d(path);
    ASSERT_TRUE(d.set_engine_default("music.generate", "tq.e"));
    // The comparison is byte for byte: one-space indent, members in their earlier order, no final
    // newline.
    EXPECT_EQ(slurp(path), "{\n \"version\": 1,\n \"operations\": {\n  \"music.generate\": \"tq.e\"\n },\n \"note\": \"kept\"\n}");
    EXPECT_EQ(d.set_engine_default("music.nope", "tq.e").error().text(), "unknown operation music.nope");
    EXPECT_EQ(d.set_engine_default("music.generate", std::string("tq")).error().text(),
              "engine id is not a plugin id");
  }
  std::ofstream(path, std::ios::trunc) << "{damaged";
  {
    // A new object, so nothing remembered from the first block can hide the damaged file.
    EngineDefaults d(path);
    ASSERT_TRUE(d.set_engine_default("music.generate", "tq.f"));
    int set_aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("engine-defaults.json.corrupt-")) ++set_aside;
    EXPECT_EQ(set_aside, 1);
    EXPECT_EQ(d.engine_default_for_operation("music.generate"), "tq.f");
  }
}

TEST(EngineDefaults, FailedWriteKeepsTheCachedChoice) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  vorel::test_support::TempDir dir;
  const auto folder = dir / "ro";
  fs::create_directories(folder);
  EngineDefaults d(folder / "engine-defaults.json");
  ASSERT_TRUE(d.set_engine_default("music.generate", "tq.a"));
  ::chmod(folder.c_str(), 0500);
  // Mode 0500 blocks new entries in the folder, not writes into the existing file, so this failure
  // relies on saving through a new file. EXPECT, unlike ASSERT, lets the test go on to restore the
  // permissions.
  EXPECT_FALSE(d.set_engine_default("music.generate", "tq.b"));
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(d.engine_default_for_operation("music.generate"), "tq.a");
}

}  // namespace
