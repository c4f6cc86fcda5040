// Deletions and imports killed with SIGKILL right after each of their
// steps, in a child process; the next start must reach a state the deletion
// table allows, and every listed track must still have its audio. The child
// is a program of its own (crash_child/crash_child.cpp): the test's fork only
// execs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library_support.hpp"
#include "vorel/library/deletion.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/import.hpp"
#include "vorel/library/paths.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;
using testing::make_wav;
using testing::read_file;
using testing::write_file;

const std::string kId = "01hf7yat00aaaaaaaaaaaaaaaa";

template <class T>
T block(runtime::Runtime& rt, boost::asio::awaitable<T> op) {
  auto r = runtime::block_on(rt, std::move(op));
  if (!r) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs the crash child with `args` after the step; true when it died at `step`.
bool killed_at(const std::string& step, const std::vector<std::string>& args) {
  // Made before the fork: the child may not allocate.
  std::vector<std::string> argv{VOREL_LIBRARY_CRASH_CHILD, step};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    std::fprintf(stderr, "child status %d\n", status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::shared_ptr<LibraryService> open_service(runtime::Runtime& rt, const fs::path& root) {
  return new_library_service(rt, root, std::make_shared<testing::CoreLikeBridge>());
}

std::vector<TrackRecord> listed(const fs::path& root) {
  auto doc = parse_library_document(read_file(root / "library.json"));
  EXPECT_TRUE(doc && *doc);
  return doc && *doc ? (*doc)->tracks : std::vector<TrackRecord>{};
}

void expect_every_listed_track_has_audio(const fs::path& root) {
  for (const TrackRecord& t : listed(root)) {
    EXPECT_TRUE(open_track_audio(root, t.id)) << t.id;
  }
}

TEST(LibraryCrash, DeletionKilledAfterEachStep) {
  struct Case {
    std::string step;
    bool listed_after;
    bool staged_left;
  } cases[] = {{"deletion:staged", true, false},
               {"deletion:record-removed", false, false},
               {"deletion:marked", false, false},
               {"deletion:discarded", false, false}};
  for (const Case& c : cases) {
    vorel::test_support::TempDir tmp("vorel-crash");
    const fs::path root = tmp / "tracks";
    fs::create_directories(root / kId);
    make_wav(root / kId / "audio.wav");
    TrackLibraryDocument doc;
    TrackRecord t;
    t.id = kId;
    t.file_path = (root / kId / "audio.wav").string();
    t.format = "wav";
    doc.tracks.push_back(t);
    write_file(root / "library.json", library_document_to_json(doc));

    const bool died = killed_at(c.step, {"deletion", root.string(), kId});
    EXPECT_TRUE(died) << c.step;

    runtime::Runtime rt({1, 2});
    block(rt, library_service_ready(open_service(rt, root)));
    const auto tracks = listed(root);
    EXPECT_EQ(tracks.size(), c.listed_after ? 1u : 0u) << c.step;
    EXPECT_EQ(fs::exists(root / kId), c.listed_after) << c.step;
    EXPECT_EQ(fs::exists(*deleting_folder_path(root, kId)), c.staged_left) << c.step;
    expect_every_listed_track_has_audio(root);
  }
}

TEST(LibraryCrash, OrphanImportKilledAfterEachStep) {
  for (const std::string step : {"import:folder-made", "import:moved", "import:recorded"}) {
    vorel::test_support::TempDir tmp("vorel-crash");
    const fs::path root = tmp / "tracks";
    fs::create_directories(root);
    make_wav(root / "loose.wav");
    const bool died = killed_at(step, {"orphan-import", root.string()});
    EXPECT_TRUE(died) << step;

    runtime::Runtime rt({1, 2});
    block(rt, library_service_ready(open_service(rt, root)));
    const auto tracks = listed(root);
    ASSERT_EQ(tracks.size(), 1u) << step;
    EXPECT_FALSE(fs::exists(root / "loose.wav")) << step;
    expect_every_listed_track_has_audio(root);
  }
}

// A take killed after its audio is in place and after its record is saved:
// either way the next start lists it once, and it plays (its audio is the
// take's bytes).
TEST(LibraryCrash, GeneratedImportKilledAfterEachStep) {
  for (const std::string step : {"generated:audio-written", "generated:recorded"}) {
    vorel::test_support::TempDir tmp("vorel-crash");
    const fs::path root = tmp / "tracks";
    fs::create_directories(root);
    make_wav(tmp / "take.wav", "-b 24");
    const std::string bytes = read_file(tmp / "take.wav");
    const bool died = killed_at(step, {"generated", root.string(), (tmp / "take.wav").string()});
    EXPECT_TRUE(died) << step;

    runtime::Runtime rt({1, 2});
    block(rt, library_service_ready(open_service(rt, root)));
    const auto tracks = listed(root);
    ASSERT_EQ(tracks.size(), 1u) << step;
    auto audio = open_track_audio(root, tracks[0].id);
    ASSERT_TRUE(audio) << step;
    EXPECT_EQ(read_file(root / tracks[0].id / "audio.wav"), bytes) << step;
    expect_every_listed_track_has_audio(root);
  }
}

}  // namespace
}  // namespace vorel::library
