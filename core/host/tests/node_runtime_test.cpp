/*
 * Checks how the host finds its bundled Node runtime and learns its version. The lookup accepts a
 * file at node/node under the resource folder. For a bundled runtime the version comes from the
 * STAMP file beside it when that is valid, and otherwise from running the program with --version
 * under a time limit. The tests use shell scripts as runtimes that leave a mark when started,
 * which shows which of the two ways was taken.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorel/host/node_runtime.hpp"
#include "vorel/host/node_version.hpp"

namespace vorel::host {
namespace {

using testing::TempDir;
using testing::write_file;

// The text must be a lowercase v and exactly three numeric parts, optionally followed by a - or +
// suffix. Surrounding whitespace is trimmed, the v is dropped, and the rest is returned unchanged,
// leading zeros included.
TEST(ParseVVersion, AcceptsOnlyStrictVersionTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The two long rows fix the length limit: "v1.2.3-" is 7 bytes, so 58 more make 65 and pass,
  // leaving 64 without the v, while 59 more are refused.
  const Case cases[] = {
      {"v20.11.1", "20.11.1"},
      {"v22.3.0\r\n", "22.3.0"},
      {"  v20.11.1  ", "20.11.1"},
      {"v22.3.0 (LTS)", std::nullopt},
      {"v1.2", std::nullopt},
      {"v1.2.3.4", std::nullopt},
      {"v1..3", std::nullopt},
      {"va.b.c", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"20.11.1", std::nullopt},
      {"v01.02.03", "01.02.03"},
      {"v1.2.3-", "1.2.3-"},
      {"v22.3.0-nightly20240101", "22.3.0-nightly20240101"},
      {"v1.2.3+build.5", "1.2.3+build.5"},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"v1.2.3-\x7f", std::nullopt},
      {"v1.2.3-" + std::string(58, 'a'), "1.2.3-" + std::string(58, 'a')},  // 65 bytes
      {"v1.2.3-" + std::string(59, 'a'), std::nullopt},                     // 66 bytes
      {"\xe2\x80\x83v1.2.3\xe3\x80\x80", "1.2.3"},  // Unicode spaces trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(parse_v_version(c.text), c.want) << c.text;
}

TEST(FindNodeRuntime, LooksOnlyInTheResourceFolder) {
  TempDir dir;
  auto env = node_runtime_env(dir.path());
  auto missing = find_node_runtime(env);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing),
            "no bundled Node runtime; Node-script sidecars are refused");

  // Something of the right name exists now, but a folder cannot be run, so the lookup must still
  // answer with its refusal text.
  std::filesystem::create_directories(dir.path() / "node" / "node");  // a directory
  EXPECT_TRUE(std::holds_alternative<std::string>(find_node_runtime(env)));
  std::filesystem::remove(dir.path() / "node" / "node");

  // The last argument makes the file executable. The script is only found here, not started.
  write_file(dir.path() / "node" / "node", "#!/bin/sh\n", true);
  auto found = find_node_runtime(env);
  ASSERT_TRUE(std::holds_alternative<NodeRuntime>(found));
  EXPECT_EQ(std::get<NodeRuntime>(found).path, dir.path() / "node" / "node");
  EXPECT_EQ(node_runtime_source_name(std::get<NodeRuntime>(found).source), "Bundled");
}

TEST(FindNodeRuntime, NoResourceFolderNeverCallsTheProbe) {
  bool called = false;
  // The assignment both records the call and answers true, so a lookup that consulted the probe
  // would be noticed by the flag.
  NodeRuntimeEnv env{std::nullopt, [&](const std::filesystem::path&) { return called = true; }};
  EXPECT_TRUE(std::holds_alternative<std::string>(find_node_runtime(env)));
  EXPECT_FALSE(called);
}

// A fake runtime that leaves a mark when it is started.
std::filesystem::path fake_node(const TempDir& dir, const std::string& body) {
  // The mark is written by its full path and outside the node folder, so it appears at the same
  // place whatever working directory the runtime is started in.
  auto node = dir.path() / "node" / "node";
  write_file(node, "#!/bin/sh\ntouch '" + (dir.path() / "started").string() + "'\n" + body, true);
  return node;
}

TEST(NodeRuntimeVersion, StampIsReadWithoutStartingTheRuntime) {
  // Only the first word of a stamp counts, so "v20.11.1 win-x64" is valid here although
  // parse_v_version refuses trailing words.
  const std::pair<std::string, std::optional<std::string>> stamps[] = {
      {"v20.11.1\n", "20.11.1"},
      {" v20.11.1 win-x64", "20.11.1"},
  };
  for (const auto& [stamp, want] : stamps) {
    TempDir dir;
    // Prints a version other than the stamped one, so a wrong source shows in the result as well
    // as in the mark.
    auto node = fake_node(dir, "echo v1.1.1\n");
    write_file(dir.path() / "node" / "STAMP", stamp);
    EXPECT_EQ(node_runtime_version({node, NodeRuntimeSource::Bundled}), want) << stamp;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "started")) << stamp;
  }
}

TEST(NodeRuntimeVersion, InvalidStampFallsBackToTheProbe) {
  // No leading v, empty, blank, and bytes that are not UTF-8: each is treated like a missing
  // stamp, so the runtime is started and asked.
  for (std::string stamp : {"20.11.1\n", "", "   \n", "\xff\xfe"}) {
    TempDir dir;
    auto node = fake_node(dir, "echo v18.0.0\n");
    write_file(dir.path() / "node" / "STAMP", stamp);
    EXPECT_EQ(node_runtime_version({node, NodeRuntimeSource::Bundled}), "18.0.0");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "started"));
  }
}

// The stamp describes the bundled copy only. With source Path the runtime itself is asked, even
// though a valid stamp lies beside it.
TEST(NodeRuntimeVersion, StampIsIgnoredForARuntimeFoundElsewhere) {
  TempDir dir;
  auto node = fake_node(dir, "echo v18.0.0\n");
  write_file(dir.path() / "node" / "STAMP", "v20.11.1\n");
  EXPECT_EQ(node_runtime_version({node, NodeRuntimeSource::Path}), "18.0.0");
}

TEST(ProbeNodeVersion, FakeRuntimes) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // A well-formed version is not enough: the second row prints one but exits with 1 and is
  // discarded. The last row succeeds only if the probe passes --version as the first argument.
  const Case cases[] = {
      {"printf 'v22.3.0\\r\\n'\n", "22.3.0"},
      {"echo v20.11.1; exit 1\n", std::nullopt},
      {"echo 'v22.3.0 (LTS)'\n", std::nullopt},
      {"echo 20.11.1\n", std::nullopt},
      {"echo v20.11\n", std::nullopt},
      {"printf 'v2\\377.1.1'\n", std::nullopt},  // not UTF-8
      {"echo v20.11.1 >&2\n", std::nullopt},     // standard error is not read
      {"[ \"$1\" = --version ] && echo v9.9.9\n", "9.9.9"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(probe_node_version(fake_node(dir, c.body)), c.want) << c.body;
  }
}

TEST(ProbeNodeVersion, RuntimeThatHangsIsKilledAtTheLimit) {
  TempDir dir;
  // The sleep is a child of the script and shares its standard output. A probe that killed only
  // the script and then read to the end of the pipe would still wait the 30 seconds.
  auto node = fake_node(dir, "sleep 30\necho v1.2.3\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_node_version(node, std::chrono::milliseconds(300)), std::nullopt);
  // The bound lies far above the 300 ms limit, to allow for a slow machine, and far below the 30 s
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A program that cannot be started gives an empty result, the same as one that prints no valid
// version.
TEST(ProbeNodeVersion, MissingOrUnrunnableProgramGivesNothing) {
  TempDir dir;
  EXPECT_EQ(probe_node_version(dir.path() / "nothing-here"), std::nullopt);
  write_file(dir.path() / "plain", "v1.2.3\n");  // not executable
  EXPECT_EQ(probe_node_version(dir.path() / "plain"), std::nullopt);
}

// Runs only where /usr/bin/node exists, and then expects that one to be a version 20 release.
TEST(ProbeNodeVersion, RealNodeRuntime) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  auto v = probe_node_version("/usr/bin/node");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->substr(0, 3), "20.");
}

}  // namespace
}  // namespace vorel::host
