/*
 * Tests the move of an old library in three layers: the built-in page and its response headers,
 * the state that the page polls, and the gate that decides at start whether a profile needs
 * adopting. The state test walks one object from idle through a failure to done, so its lines
 * depend on their order. The gate test works on real files in a temporary directory and builds up
 * one profile step by step, with the messages collected through a callback.
 */
#include "vorel/shell/adopt.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorel/adopt/job.hpp"
#include "vorel/adopt/records.hpp"
#include "vorel/json/json.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::shell {
namespace {

namespace ad = vorel::adopt;

// Creates missing parent directories first, as opening a stream does not. The temporary stream is
// destroyed at the end of its statement, so the bytes are flushed and the file closed before the
// caller goes on.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Reports 1 TiB free (2 to the power 40 bytes), so the outcome does not hang on the disk of the
// test machine; the rest of the host is the real Linux one.
class BigDisk : public ad::LinuxAdoptHost {
 public:
  std::expected<std::uint64_t, ad::IoError> free_space(const fs::path&) override {
    return std::uint64_t{1} << 40;
  }
};

TEST(AdoptPage, ServesThreeFilesAndHeaders) {
  struct Case {
    std::string_view path;
    int status;
    std::string_view type;
  } cases[] = {
      {"", 200, "text/html; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"//adopt.js", 200, "text/javascript; charset=utf-8"},
      {"/adopt.js?x=1", 200, "text/javascript; charset=utf-8"},
      {"/adopt.css", 200, "text/css; charset=utf-8"},
      {"/a/adopt.js", 404, ""},
      {"/ADOPT.JS", 404, ""},
      {"/other.txt", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = serve_adopt_page(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // The body is empty exactly for the 404 rows, while the three headers below are expected on
    // refusals too.
    EXPECT_EQ(r.body.empty(), c.status == 404) << c.path;
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].second,
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.headers[1].second, "nosniff");
    EXPECT_EQ(r.headers[2].second, "no-store");
  }
  auto html = serve_adopt_page("index.html").body;
  for (auto id : {"id=\"adopt-go\"", "id=\"backup-restore\"", "data-field=\"backupSize\"",
                  "Move your Vorel library to the new Vorel"})
    EXPECT_NE(html.find(id), std::string::npos) << id;
}

TEST(AdoptStatus, PhasesAndSteps) {
  auto s = new_adopt_state("/p", std::nullopt, "0.1.0");
  EXPECT_EQ(json::to_compact_string(adopt_status_json(*s)),
            R"({"phase":"idle","done":0,"total":0,"step":"Checking the library","error":null})");
  EXPECT_TRUE(adopt_try_begin(*s));
  // A second begin is refused while the first job runs, so two jobs cannot share one state.
  EXPECT_FALSE(adopt_try_begin(*s));
  s->total = 3;
  // Progress is set past the total on purpose: 7 of 3 must be shown as "file 3 of 3".
  s->progress->store(7);
  EXPECT_EQ(*adopt_status_json(*s).find("step"), json::Value("Backing up and checking: file 3 of 3"));
  adopt_job_finished(*s, std::unexpected(std::string("broke")));
  EXPECT_EQ(*adopt_status_json(*s).find("error"), json::Value("broke"));
  // A failed job may be started again, but after a success the last begin below is refused.
  EXPECT_TRUE(adopt_try_begin(*s));
  adopt_job_finished(*s, fs::path("/b"));
  EXPECT_EQ(*adopt_status_json(*s).find("phase"), json::Value("done"));
  EXPECT_FALSE(adopt_try_begin(*s));
  EXPECT_TRUE(adopt_gate_applies(false, "--adopt-electron-profile"));
  EXPECT_FALSE(adopt_gate_applies(false, "--profile-dir"));
}

TEST(AdoptGate, FreshProfileBrokenAndKeptBackups) {
  test_support::TempDir dir("vorel-gate");
  fs::path p = dir / "Vorel";
  BigDisk host;
  std::vector<std::string> lines;
  auto say = [&](const std::string& l) { lines.push_back(l); };
  // The profile directory does not exist yet. The gate answers Normal and leaves a marker behind,
  // which the next lines remove again to get a profile that still has to be adopted.
  auto v = adopt_gate_check(p, false, host, say);
  EXPECT_EQ(v.kind, GateVerdict::Kind::Normal);
  EXPECT_TRUE(ad::read_marker_file(p));
  fs::remove(p / ad::kMarkerName);
  put(p / "Local State", "{}");
  // An interrupted backup (plan only) and an edited sealed one.
  fs::path broken = dir / "shell-adopt-20250101T000000";
  ad::Manifest plan;
  plan.roots = {p.string(), p.string(), broken.string(), std::nullopt, std::nullopt};
  fs::create_directory(broken);
  put(broken / ad::kPlanName, ad::manifest_text(plan));
  // The fixed time is 2025-03-12 10:15:00 UTC, so the run does not depend on the current clock.
  ad::AdoptOptions o{"0.1.0", 1 << 30, ad::Clock::time_point(std::chrono::seconds(1741774500))};
  auto sealed = ad::begin_adopt(p, o, host);
  ASSERT_TRUE(sealed);
  // Without the marker the gate has to look at the profile and its backups again.
  fs::remove(p / ad::kMarkerName);
  std::string text;
  {
    std::ifstream in(sealed->backup / ad::kManifestName);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Swaps one character and keeps the length, so the manifest is still well formed text of the
  // same size but no longer what was sealed.
  text.replace(text.find("0.1.0"), 5, "0.1.9");
  put(sealed->backup / ad::kManifestName, text);
  v = adopt_gate_check(p, true, host, say);
  EXPECT_EQ(v.kind, GateVerdict::Kind::Adopt);
  // The edited backup is not offered as sealed, yet it stays on disk; the plan-only directory is
  // removed.
  EXPECT_FALSE(v.sealed);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(sealed->backup / ad::kManifestName));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "vorel: removed interrupted backup " + broken.string() + " (nothing set aside)");
  EXPECT_EQ(lines[1], "vorel: kept damaged backup " + sealed->backup.string());
}

}  // namespace
}  // namespace vorel::shell
