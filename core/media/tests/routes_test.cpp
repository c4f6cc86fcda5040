// The media routes' path checks, lookups and finishing headers, over real
// files in a scratch folder.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vorel/media/routes.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::media {
namespace {

// The path is captured by value and opened when the returned callable runs, not here. A lookup can
// therefore hand out an opener for a file that does not exist, and the failure shows up later as
// an error code. O_NONBLOCK keeps the open of a pipe from waiting for a writer.
MediaFileOpener open_path(std::filesystem::path p) {
  return [p]() -> std::expected<int, std::error_code> {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // errno is read straight after the failed open, before another call can overwrite it.
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return fd;
  };
}

// Lookups over one folder that remember what they were asked.
struct FolderLookups : TrackMediaLookup, StemMediaLookup, ProbeMediaLookup {
  std::filesystem::path root;
  std::string format = "wav";
  std::mutex m;
  // Appended under m, because the route coroutine may run on a runtime thread. The tests read it
  // without the lock once get has returned, when the request is over.
  std::vector<std::string> asked;

  boost::asio::awaitable<std::optional<TrackMediaFile>> track_file(std::string id) override {
    {
      // The inner scope drops the lock before co_return. The id is noted before it is judged, so
      // an unknown id is recorded too.
      std::lock_guard lk(m);
      asked.push_back("track " + id);
    }
    // Both spellings are known here, so the T1 request can show that the route passes a track id
    // on in its original case.
    if (id != "t1" && id != "T1") co_return std::nullopt;
    co_return TrackMediaFile{MediaFile{root / "a.wav", open_path(root / "a.wav")}, format};
  }
  boost::asio::awaitable<std::optional<MediaFile>> stem_file(std::string track_id,
                                                             std::string set_id,
                                                             std::string role) override {
    {
      std::lock_guard lk(m);
      asked.push_back("stem " + track_id + "/" + set_id + "/" + role);
    }
    // Any ids get the same file, so a 404 from the stem route must come from the route's own
    // checks.
    co_return MediaFile{root / "a.wav", open_path(root / "a.wav")};
  }
  // Gives a path even if the file is missing; the opener is what fails then. Nothing is added to
  // asked.
  boost::asio::awaitable<std::optional<MediaFile>> probe_file(ProbeKind kind) override {
    auto p = root / (kind == ProbeKind::Source ? "source.wav" : "result.wav");
    co_return MediaFile{p, open_path(p)};
  }
};

class RoutesTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  test_support::TempDir dir{"vorel-media-routes"};
  std::shared_ptr<FolderLookups> lookups = std::make_shared<FolderLookups>();
  std::shared_ptr<MediaService> service = std::make_shared<MediaService>();

  void SetUp() override {
    lookups->root = dir.path();
    // The temporary stream closes at the end of the statement, so the eight bytes are on disk
    // before a request reads them.
    std::ofstream(dir / "a.wav", std::ios::binary) << "RIFFdata";
    service->track = lookups;
    service->stem = lookups;
    service->probe = lookups;
    service->log = media_read_log();
  }
  MediaAnswer get(std::string path, std::string method = "GET") {
    // The lambda captures path and method by reference. That holds because block_on waits for the
    // coroutine within this same expression, while the closure and both arguments are still alive.
    auto r = runtime::block_on(rt, [&]() -> boost::asio::awaitable<MediaAnswer> {
      MediaRequest req;
      req.method = method;
      co_return co_await media_route_answer(rt, service, path, std::move(req));
    }());
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

TEST(MediaRouteChecks, Segments) {
  EXPECT_TRUE(is_media_id_segment("abc-DEF_09"));
  EXPECT_TRUE(is_media_id_segment(std::string(128, 'a')));
  // 128 characters is the longest id accepted and 129 is refused. The last string is one accented
  // letter as two UTF-8 bytes, outside the ASCII set an id may use.
  for (std::string s : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string(".."),
                        std::string("a b"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(is_media_id_segment(s)) << s;
  }
  EXPECT_TRUE(is_media_role_segment("stem.vocals"));
  for (std::string s : {"", ".vocals", "stem.", "stem..vocals", "stem/vocals"}) {
    EXPECT_FALSE(is_media_role_segment(s)) << s;
  }
  // Each piece is short enough alone, but 64 + 1 + 64 = 129 characters: the limit covers the whole
  // role, dot included.
  EXPECT_FALSE(is_media_role_segment(std::string(64, 'a') + "." + std::string(64, 'b')));
  EXPECT_TRUE(is_media_route_path("/v1/media/track/x"));
  EXPECT_TRUE(is_media_route_path("/v1/media/stem/a/b/c"));
  EXPECT_TRUE(is_media_route_path("/v1/media/probe/source"));
  // Near misses in shape: an empty id, one segment too many, one too few, an unknown kind, no
  // kind, and a prefix that matches as text but not as a whole segment.
  for (std::string_view p : {"/v1/media/track/", "/v1/media/track/a/b", "/v1/media/stem/a/b",
                             "/v1/media/other/a", "/v1/media/probe", "/v1/mediax/track/a"}) {
    EXPECT_FALSE(is_media_route_path(p)) << p;
  }
}

TEST(MediaRouteChecks, ContentTypes) {
  EXPECT_EQ(media_content_type("wav"), "audio/wav");
  EXPECT_EQ(media_content_type("MP3"), "audio/mpeg");
  EXPECT_EQ(media_content_type("Flac"), "audio/flac");
  EXPECT_EQ(media_content_type("ogg"), "application/octet-stream");
  EXPECT_EQ(media_content_type(""), "application/octet-stream");
}

TEST_F(RoutesTest, TrackAnswersCarryTheFinishingHeaders) {
  MediaAnswer a = get("/v1/media/track/t1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["Cache-Control"], "no-store");
  EXPECT_EQ(a.headers["Referrer-Policy"], "no-referrer");
  // A served file goes out without nosniff; the empty 404 and 405 answers below carry it.
  EXPECT_EQ(a.headers.count("X-Content-Type-Options"), 0u);
  EXPECT_EQ(a.headers["Content-Type"], "audio/wav");
  for (std::string path :
       {std::string("/v1/media/track/a.b"), "/v1/media/track/" + std::string(129, 'a'),
        std::string("/v1/media/track/%2e%2e"), std::string("/v1/media/track/%zz"),
        std::string("/v1/media/track/unknown")}) {
    a = get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.headers["Content-Length"], "0");
    EXPECT_EQ(a.headers["Cache-Control"], "no-store");
    EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff");
  }
  // The lookup runs before the method is refused: this POST is the second "track t1" in the
  // recorded list.
  a = get("/v1/media/track/t1", "POST");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff");
  lookups->format = "MP3";
  EXPECT_EQ(get("/v1/media/track/T1").headers["Content-Type"], "audio/mpeg");
  // Only the well-formed ids reached the lookup, the upper-case one unchanged.
  EXPECT_EQ(lookups->asked,
            (std::vector<std::string>{"track t1", "track unknown", "track t1", "track T1"}));
}

TEST_F(RoutesTest, StemLowerCasesTheTrackAndChecksPieces) {
  // The track id reaches the lookup as "abc", while the set id keeps its capital.
  EXPECT_EQ(get("/v1/media/stem/ABC/Set_1/stem.vocals").status, 200);
  for (std::string role : {std::string("stem..vocals"), std::string(".x"), std::string(129, 'a')}) {
    EXPECT_EQ(get("/v1/media/stem/abc/s/" + role).status, 404) << role;
  }
  EXPECT_EQ(get("/v1/media/stem/a.b/s/stem.vocals").status, 404);
  EXPECT_EQ(lookups->asked, (std::vector<std::string>{"stem abc/Set_1/stem.vocals"}));
}

TEST_F(RoutesTest, ProbeKinds) {
  // The lookup does return a file here, but opening it fails, and that becomes a 404.
  EXPECT_EQ(get("/v1/media/probe/source").status, 404);  // not written yet
  std::ofstream(dir / "source.wav") << "abc";
  MediaAnswer a = get("/v1/media/probe/source", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["Content-Length"], "3");
  EXPECT_EQ(a.headers["Referrer-Policy"], "no-referrer");
  // Probe kinds are matched by exact case. The next request is well formed, but result.wav is not
  // created in this test.
  EXPECT_EQ(get("/v1/media/probe/Source").status, 404);
  EXPECT_EQ(get("/v1/media/probe/result").status, 404);
}

}  // namespace
}  // namespace vorel::media
