// The media service's track lookups over a real library: what it serves
// follows the library's saves, also once a track was served before.

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"
#include "vorel/host/media_host.hpp"
#include "vorel/library/service.hpp"
#include "vorel/library/store.hpp"
#include "vorel/media/routes.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;

TEST(MediaHost, TrackLookupsFollowTheLibrarysSaves) {
  testing::TempDir tmp;
  runtime::Runtime rt({2, 2});
  const fs::path root = tmp.path() / "tracks";
  fs::create_directories(root);
  auto library = library::new_library_service(rt, root, nullptr);
  // The start-up first, on an empty folder: nothing for it to adopt.
  runtime::block_on(rt, library::library_service_ready(library));
  auto media = build_media_service(rt, library, tmp.path() / "probe");
  auto lookup = [&](const std::string& id) {
    return runtime::block_on(rt, media->track->track_file(id)).value();
  };
  auto add = [&](const std::string& id) {
    fs::create_directories(root / id);
    std::ofstream(root / id / "audio.wav") << "RIFF";
    library::NewTrack t;
    t.id = id;
    t.file_path = (root / id / "audio.wav").string();
    t.format = "wav";
    ASSERT_TRUE(runtime::block_on(rt, library::insert_track_and_save(*library->store, t)).value());
  };

  const std::string a = library::new_record_id(*library->store);
  const std::string b = library::new_record_id(*library->store);
  EXPECT_FALSE(lookup(a));
  add(a);
  for (int i = 0; i < 2; ++i) {  // read through the library, then kept
    auto found = lookup(a);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file.path, root / a / "audio.wav");
    EXPECT_EQ(found->format, "wav");
  }
  // Another track's save leaves the first one served.
  add(b);
  EXPECT_TRUE(lookup(a));
  EXPECT_TRUE(lookup(b));
  // Its record removed while its file stays: no longer served.
  ASSERT_TRUE(runtime::block_on(rt, library::remove_track_record(*library, a)).value());
  ASSERT_TRUE(fs::exists(root / a / "audio.wav"));
  EXPECT_FALSE(lookup(a));
  EXPECT_TRUE(lookup(b));
}

}  // namespace
}  // namespace vorel::host
