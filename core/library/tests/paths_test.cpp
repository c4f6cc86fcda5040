// Track storage paths on a real disk with real links: the lexical check,
// the check on disk, and the opening that a link swapped in cannot redirect.

#include <gtest/gtest.h>
#include <unistd.h>

#include "library_support.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/test_support/fifo.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathsId = "01hf7yat000123456789abcdef";
constexpr std::string_view kOther = "01hf7yat00zzzzzzzzzzzzzzzz";

class TrackPaths : public ::testing::Test {
 protected:
  vorel::test_support::TempDir tmp{"vorel-paths"};
  fs::path root = tmp / "tracks";
  fs::path folder = root / std::string(kPathsId);
  fs::path audio = folder / "audio.wav";
  void SetUp() override {
    fs::create_directories(folder);
    testing::write_file(audio, "RIFF");
  }
  std::string check(const fs::path& tracks, std::string_view id, const std::string& stored) {
    auto r = resolve_track_audio_file(tracks, id, stored);
    std::string answer = r ? "ok" : r.error().text();
    // The opening that checks the opened file answers the same.
    auto opened = open_stored_track_audio(tracks, id, stored);
    EXPECT_EQ(opened ? "ok" : opened.error().text(), answer) << stored;
    return answer;
  }
};

const std::string kOutside = "track storage path is outside the library";
const std::string kUnavailable = "track storage is unavailable or outside the library";

TEST_F(TrackPaths, LexicalRefusalsComeBeforeTheDisk) {
  EXPECT_EQ(check(root, kPathsId.substr(1), "/nowhere"), "track identity is invalid");
  EXPECT_EQ(check(root, "01HF7YAT000123456789ABCDEF", audio.string()), "track identity is invalid");
  EXPECT_EQ(check(root, kPathsId,
                  (root / "." / std::string(kPathsId) / ".." / std::string(kPathsId) / "audio.wav").string()),
            "ok");
  EXPECT_EQ(check(root, kPathsId, (folder / "Audio.wav").string()), kOutside);
  EXPECT_EQ(check(root, kPathsId, folder.string()), kOutside);
  EXPECT_EQ(check(root, kPathsId, (root / std::string(kOther) / "audio.wav").string()), kOutside);
  // Missing root: still the lexical answer first.
  EXPECT_EQ(check(tmp / "none", kPathsId, "/elsewhere/audio.wav"), kOutside);
}

TEST_F(TrackPaths, SpellingsOfTheSamePathAnswerAlike) {
  // Paths already in normal form are compared as text, others component by
  // component: both must give the same answers.
  const std::string id(kPathsId);
  const std::string r = root.string(), a = audio.string();
  struct Case {
    std::string root, stored, want;
  };
  const Case cases[] = {
      {r, a, "ok"},
      {r + "/", a, "ok"},
      {r, r + "//" + id + "/audio.wav", "ok"},
      {r + "/.", r + "/./" + id + "/audio.wav", "ok"},
      {r, a + "x", kOutside},
      {r, r + "/" + id + "/audio.wav/x", kOutside},
      {r, r + "x/" + id + "/audio.wav", kOutside},
      {r + "/" + id, r + "/" + id + "/" + id + "/audio.wav", kUnavailable},
      {"/", "/" + id + "/audio.wav", kUnavailable},
      {"/", "//" + id + "/audio.wav", kUnavailable},
      {"/", "/x/" + id + "/audio.wav", kOutside},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.root, kPathsId, c.stored), c.want) << c.root << " " << c.stored;
}

TEST_F(TrackPaths, DiskRefusals) {
  EXPECT_EQ(check(root, kOther, (root / std::string(kOther) / "audio.wav").string()), kUnavailable);
  fs::remove(audio);
  EXPECT_EQ(check(root, kPathsId, audio.string()), kUnavailable);
  fs::create_directory(audio);
  EXPECT_EQ(check(root, kPathsId, audio.string()), kUnavailable);
  fs::remove(audio);
  testing::write_file(folder / "real.wav", "x");
  fs::create_symlink("real.wav", audio);
  EXPECT_EQ(check(root, kPathsId, audio.string()), kUnavailable);
  // What is not a file is no track's audio: a pipe, a link to a device.
  fs::remove(audio);
  test_support::make_fifo(audio);
  EXPECT_EQ(check(root, kPathsId, audio.string()), kUnavailable);
  fs::remove(audio);
  fs::create_symlink("/dev/zero", audio);
  EXPECT_EQ(check(root, kPathsId, audio.string()), kUnavailable);
  fs::remove(audio);
  // A linked track folder, even pointing inside the root.
  const fs::path other = root / std::string(kOther);
  fs::create_directory_symlink(folder, other);
  EXPECT_EQ(check(root, kOther, (other / "audio.wav").string()), kUnavailable);
  auto dir = resolve_track_folder_on_disk(root, kOther);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->has_value());
  EXPECT_FALSE(resolve_track_folder_on_disk(tmp / "none", kPathsId)->has_value());
  EXPECT_FALSE(resolve_track_folder_on_disk(root, "bad")->has_value());
}

TEST_F(TrackPaths, LinkedTracksFolderIsAcceptedAndResolved) {
  const fs::path link = tmp / "linked";
  fs::create_directory_symlink(root, link);
  auto r = resolve_track_audio_file(link, kPathsId, (link / std::string(kPathsId) / "audio.wav").string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->audio_file, fs::canonical(audio));
  EXPECT_EQ(r->track_folder, fs::canonical(folder));
  // Relative root and path, against the current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(check("linked", kPathsId, "linked/" + std::string(kPathsId) + "/audio.wav"), "ok");
  fs::current_path(cwd);
}

TEST_F(TrackPaths, OpeningRefusesLinksSwappedInAfterTheCheck) {
  ASSERT_EQ(check(root, kPathsId, audio.string()), "ok");
  EXPECT_TRUE(open_track_audio(root, kPathsId));
  // The file becomes a link after the check: the opening refuses it.
  testing::write_file(tmp / "secret", "x");
  fs::remove(audio);
  fs::create_symlink(tmp / "secret", audio);
  EXPECT_EQ(open_track_audio(root, kPathsId).error().text(), kUnavailable);
  // So does a track folder swapped for a link.
  fs::remove(audio);
  testing::write_file(audio, "RIFF");
  fs::rename(folder, tmp / "moved");
  fs::create_directory_symlink(tmp / "moved", folder);
  EXPECT_FALSE(open_track_audio(root, kPathsId));
  fs::remove(folder);
  fs::create_directory(folder);
  ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);
  EXPECT_FALSE(open_track_audio(root, kPathsId));
}

TEST(DeletingFolders, NamesAndPaths) {
  const std::string id(kPathsId);
  EXPECT_EQ(parse_deleting_folder_name("." + id + ".deleting"), id);
  for (const std::string& bad :
       {std::string(".deleting"), std::string("..deleting"), "." + id.substr(1) + ".deleting",
        "." + id + ".deletingx", "." + id + ".DELETING", id + ".deleting"}) {
    EXPECT_FALSE(parse_deleting_folder_name(bad)) << bad;
  }
  EXPECT_EQ(deleting_folder_path("/t", id)->string(), "/t/." + id + ".deleting");
  EXPECT_EQ(deleting_folder_path("/t", "01HF7YAT000123456789ABCDEF").error().text(),
            "track identity is invalid");
}

}  // namespace
}  // namespace vorel::library
