// The Core's library bridge before the processor and stem services exist,
// and the library step of the start-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "test_support.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

// Counts calls instead of doing work, so the test can see which calls the bridge passed on and to
// which instance.
class CountingProcessors final : public TrackProcessorWork {
 public:
  int forgotten = 0;
  int analysed = 0;
  // An asio awaitable starts only when it is awaited, so this count shows that the bridge really
  // ran the job and did not merely create it.
  boost::asio::awaitable<void> forget_track_jobs(std::string) override {
    ++forgotten;
    co_return;
  }
  void analyze_new_track(std::string) override { ++analysed; }
};

// With no service installed, the trash call is refused with a text, forgetting a track's jobs
// still succeeds, and a new track is accepted without an answer.
TEST(LibraryHost, AnswersBeforeItsServicesAreInstalled) {
  runtime::Runtime rt({1, 2});
  DesktopLibraryHost bridge;
  auto trashed = runtime::block_on(rt, bridge.move_to_trash("/nowhere"));
  // The outer result belongs to block_on and the inner one is the bridge's answer, here a refusal.
  ASSERT_TRUE(trashed);
  ASSERT_FALSE(*trashed);
  EXPECT_EQ(trashed->error().text(), "Core has no OS trash");
  EXPECT_TRUE(runtime::block_on(rt, bridge.forget_track_jobs("t")));
  bridge.analyze_new_track("t");

  testing::TempDir tmp;
  testing::write_file(tmp.path() / "empty", "");
  const int fd = ::open((tmp.path() / "empty").c_str(), O_RDONLY);
  EXPECT_FALSE(bridge.read_wav_facts(fd).has_value());
  ::close(fd);

  // A service set once is what the bridge uses from then on.
  auto processors = std::make_shared<CountingProcessors>();
  EXPECT_TRUE(bridge.processors.set(processors));
  // A later set is refused and the first service stays, as the counts on it below confirm.
  EXPECT_FALSE(bridge.processors.set(std::make_shared<CountingProcessors>()));
  ASSERT_TRUE(runtime::block_on(rt, bridge.forget_track_jobs("t")));
  bridge.analyze_new_track("t");
  // Exactly one: the calls made before the service was installed are not kept and replayed.
  EXPECT_EQ(processors->forgotten, 1);
  EXPECT_EQ(processors->analysed, 1);
}

// An empty cell tells a start under way from a failed one and from none.
TEST(LibraryHost, EmptyCellsSayWhy) {
  DesktopLibraryHost bridge;
  EXPECT_EQ(bridge.stems_unavailable_text(), "stems are not initialized");
  EXPECT_EQ(bridge.processors_unavailable_text(), "processor host is not initialized");
  // From here the cells count as starting, though they are still empty.
  bridge.stems.expect();
  bridge.processors.expect();
  EXPECT_EQ(bridge.stems_unavailable_text(), "stems are starting");
  EXPECT_EQ(bridge.processors_unavailable_text(), "processor host is starting");
  bridge.stems.fail("could not read stem-jobs.json: Is a directory");
  // The first failure's reason is kept, so a later one cannot hide the cause.
  bridge.stems.fail("a later reason");
  EXPECT_EQ(bridge.stems_unavailable_text(),
            "stems are not initialized: could not read stem-jobs.json: Is a directory");
  // The cells are independent: failing stems leaves the processors' state alone.
  EXPECT_EQ(bridge.processors_unavailable_text(), "processor host is starting");
}

TEST(LibraryHost, TracksFolderFromTheEnvironment) {
  testing::TempDir tmp;
  runtime::Runtime rt({1, 2});
  ::unsetenv("VOREL_TRACKS_DIR");
  EXPECT_EQ(open_track_library(rt, tmp.path()).library->tracks_root, tmp.path() / "tracks");
  ::setenv("VOREL_TRACKS_DIR", "", 1);
  // An empty value counts as unset and gives the default folder.
  EXPECT_EQ(open_track_library(rt, tmp.path()).library->tracks_root, tmp.path() / "tracks");
  ::setenv("VOREL_TRACKS_DIR", "rel/../x", 1);
  // A value that is set is used as given, neither made absolute nor normalised.
  EXPECT_EQ(open_track_library(rt, tmp.path()).library->tracks_root, "rel/../x");
  ::unsetenv("VOREL_TRACKS_DIR");
  // Building the library reads and makes nothing.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "tracks"));
}

}  // namespace
}  // namespace vorel::host
