// Byte-range parsing, answer plans and the file answer over real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "first_read_hook.hpp"
#include "vorel/media/file_answer.hpp"
#include "vorel/media/routes.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::media {
namespace {

using K = ByteRangeOutcome::Kind;

TEST(ByteRange, Table) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    ByteRangeOutcome want;
  };
  const std::string big = "bytes=5-" + std::string(23, '9');
  const std::vector<Case> cases = {
      {std::nullopt, 10, {K::Whole}},
      {"bytes=0-0", 10, {K::Range, 0, 0}},
      {"bytes=5-", 10, {K::Range, 5, 9}},
      {"bytes=5-100", 10, {K::Range, 5, 9}},
      {big, 10, {K::Range, 5, 9}},
      {"bytes=-3", 10, {K::Range, 7, 9}},
      {"bytes=-30", 10, {K::Range, 0, 9}},
      {"bytes=-" + std::string(23, '9'), 10, {K::Range, 0, 9}},
      {"bytes=-0", 10, {K::Unsatisfiable}},
      {"bytes=10-", 10, {K::Unsatisfiable}},
      {"bytes=9-3", 10, {K::Unsatisfiable}},
      {"bytes=0-", 0, {K::Unsatisfiable}},
      {"bytes=-5", 0, {K::Unsatisfiable}},
      {"\t Bytes = 2-3 \xC2\xA0", 10, {K::Range, 2, 3}},
      {"bytes=2 -3", 10, {K::Unsatisfiable}},
      {"items=0-1", 10, {K::Whole}},
      {"BYTES=0-1", 10, {K::Range, 0, 1}},
      {"byte\xC5\xBF=0-1", 10, {K::Whole}},  // U+017F folds to "s" but is no "s"
      {"bytes 0-1", 10, {K::Whole}},
      {"bytes=0-1,4-5", 10, {K::Whole}},
      {"bytes=abc", 10, {K::Unsatisfiable}},
      {"bytes=", 10, {K::Unsatisfiable}},
      {"bytes=-", 10, {K::Unsatisfiable}},
      {"bytes=000-0002", 10, {K::Range, 0, 2}},
      {"bytes=" + std::string(23, '9') + "-", 10, {K::Unsatisfiable}},
      {"bytes=\xC2\x85"
       "0-1",
       10,
       {K::Unsatisfiable}},  // U+0085 is not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_byte_range(c.header, c.size), c.want) << c.header.value_or("<none>");
  }
}

TEST(ByteRange, Numbers) {
  EXPECT_EQ(parse_range_number(""), 0u);
  EXPECT_EQ(parse_range_number("0000"), 0u);
  EXPECT_EQ(parse_range_number("0018446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_range_number("18446744073709551616"), std::nullopt);
}

TEST(ByteRange, ContentRangeTexts) {
  EXPECT_EQ(content_range_text({7000000, 8023999, 31752044}), "bytes 7000000-8023999/31752044");
  EXPECT_EQ(parse_content_range("bytes 0-99/100"), (ByteSpan{0, 99, 100}));
  EXPECT_EQ(parse_content_range(content_range_text({7000000, 8023999, 31752044})),
            (ByteSpan{7000000, 8023999, 31752044}));
  for (std::string_view bad : {"bytes */100", "bytes 0-99/*", "bytes 5-4/100", "bytes 0-100/100",
                               "bytes 0-9", "items 0-9/10", "bytes -9/10", "bytes 0-9/1x",
                               "bytes 0-9/+10", "bytes 0-9/18446744073709551616"}) {
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(range_request_text(1024000, 2047999), "bytes=1024000-2047999");
  EXPECT_EQ(parse_byte_range(range_request_text(5, 7), 10), (ByteRangeOutcome{K::Range, 5, 7}));
}

TEST(AnswerPlan, StatusesAndHeaders) {
  auto p = plan_file_answer("GET", std::nullopt, "audio/wav", 10);
  EXPECT_EQ(p.status, 200);
  EXPECT_TRUE(p.has_body);
  EXPECT_EQ(p.headers["Content-Length"], "10");
  EXPECT_EQ(p.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(p.headers["Content-Type"], "audio/wav");

  p = plan_file_answer("GET", std::nullopt, "audio/wav", 0);
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.has_body);
  EXPECT_EQ(p.headers["Content-Length"], "0");

  p = plan_file_answer("HEAD", "bytes=0-1", "audio/wav", 10);
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.has_body);
  EXPECT_EQ(p.headers["Content-Length"], "10");

  p = plan_file_answer("get", "bytes=2-3", "audio/wav", 10);
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.headers["Content-Range"], "bytes 2-3/10");
  EXPECT_EQ(p.headers["Content-Length"], "2");

  p = plan_file_answer("GET", "bytes=10-", "audio/wav", 10);
  EXPECT_EQ(p.status, 416);
  EXPECT_FALSE(p.has_body);
  EXPECT_EQ(p.headers["Content-Range"], "bytes */10");
  EXPECT_EQ(p.headers["Content-Length"], "0");
  EXPECT_EQ(p.headers["Accept-Ranges"], "bytes");

  for (std::string_view m : {"POST", "DELETE", "PUT", "OPTIONS", "BREW"}) {
    p = plan_file_answer(m, std::nullopt, "audio/wav", 10);
    EXPECT_EQ(p.status, 405) << m;
    EXPECT_EQ(p.headers.size(), 2u);
    EXPECT_EQ(p.headers["Allow"], "GET, HEAD");
    EXPECT_EQ(p.headers["Content-Length"], "0");
  }
}

TEST(AnswerPlan, CapLimitsOnlyRanges) {
  auto p = cap_range_answer("GET", "bytes=0-", "audio/wav", 3000000, 1024000);
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.last, 1023999u);
  EXPECT_EQ(p.headers["Content-Length"], "1024000");
  EXPECT_EQ(p.headers["Content-Range"], "bytes 0-1023999/3000000");
  p = cap_range_answer("GET", "bytes=2500000-", "audio/wav", 3000000, 1024000);
  EXPECT_EQ(p.headers["Content-Range"], "bytes 2500000-2999999/3000000");
  p = cap_range_answer("GET", std::nullopt, "audio/wav", 3000000, 1024000);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.headers["Content-Length"], "3000000");
  p = cap_range_answer("GET", "bytes=4-", "audio/wav", 10, 0);
  EXPECT_EQ(p.headers["Content-Range"], "bytes 4-4/10");
  // Saturates instead of wrapping on a huge cap.
  p = cap_range_answer("GET", "bytes=4-", "audio/wav", 10, ~0ull);
  EXPECT_EQ(p.headers["Content-Range"], "bytes 4-9/10");
}

TEST(EntityTag, IfRangeNeedsTheSameStrongTag) {
  const FileIdentity id{0x803, 0x1a2b, 10, 1766000000123456789, 1766000000223456789};
  const std::string tag = media_entity_tag(id);
  EXPECT_EQ(tag, "\"803-1a2b-a-188217a4b8b2cd15-188217a4bea8ae15\"");
  // Each field tells versions apart.
  for (FileIdentity other : {FileIdentity{0x804, 0x1a2b, 10, id.modified_ns, id.changed_ns},
                             FileIdentity{0x803, 0x1a2c, 10, id.modified_ns, id.changed_ns},
                             FileIdentity{0x803, 0x1a2b, 11, id.modified_ns, id.changed_ns},
                             FileIdentity{0x803, 0x1a2b, 10, id.modified_ns + 1, id.changed_ns},
                             FileIdentity{0x803, 0x1a2b, 10, id.modified_ns, id.changed_ns + 1}}) {
    EXPECT_NE(media_entity_tag(other), tag);
  }
  EXPECT_TRUE(if_range_allows(tag, tag));
  EXPECT_TRUE(if_range_allows(" \t" + tag + " ", tag));
  for (std::string bad :
       {"W/" + tag, tag.substr(1), tag.substr(0, tag.size() - 1), std::string("\"v1\""),
        std::string("Fri, 01 Jan 2100 00:00:00 GMT"), std::string(""), tag + ", " + tag}) {
    EXPECT_FALSE(if_range_allows(bad, tag)) << bad;
  }
}

// Records what the file answer logs.
struct RecordingLog : MediaReadLog {
  std::mutex m;
  std::vector<std::string> lines;
  void read_failed(std::string_view label, std::string_view error) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(label) + ": " + std::string(error));
  }
};

class FileAnswerTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  test_support::TempDir dir{"vorel-media-file"};
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();

  std::filesystem::path write(std::string name, std::string bytes) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static MediaFileOpener opener(std::filesystem::path p) {
    return [p]() -> std::expected<int, std::error_code> {
      int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      return fd;
    };
  }
  // The answer and its whole body.
  std::pair<MediaAnswer, std::string> serve(MediaFileOpener open, std::string method,
                                            std::optional<std::string> range,
                                            std::uint64_t cap = kMaxRangeBytes,
                                            std::optional<std::string> if_range = std::nullopt) {
    auto r =
        runtime::block_on(rt, [&]() -> boost::asio::awaitable<std::pair<MediaAnswer, std::string>> {
          MediaRequest req;
          req.method = method;
          req.range = range;
          req.if_range = if_range;
          MediaAnswer a = co_await serve_media_file(rt, open, cap, log, std::move(req), "track t1",
                                                    "audio/wav");
          std::string body;
          if (a.body) {
            for (;;) {
              auto chunk = co_await a.body->next();
              if (!chunk || chunk->empty()) break;
              body.append(chunk->data(), chunk->size());
            }
          }
          co_return std::pair{std::move(a), std::move(body)};
        }());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // The body of a whole GET with `change` run once its first piece is read
  // (the file rewritten or shrunk, its pages dropped from the cache), and
  // whether a further read of the ended stream stays ended.
  std::pair<std::string, bool> serve_changed_midway(const std::filesystem::path& p,
                                                    const std::function<void()>& change) {
    auto r = runtime::block_on(rt, [&]() -> boost::asio::awaitable<std::pair<std::string, bool>> {
      MediaRequest req;
      req.method = "GET";
      MediaAnswer a = co_await serve_media_file(rt, opener(p), kMaxRangeBytes, log, std::move(req),
                                                "track t1", "audio/wav");
      std::string body;
      auto first = co_await a.body->next();
      body.append(first->data(), first->size());
      change();
      for (;;) {
        auto chunk = co_await a.body->next();
        if (!chunk || chunk->empty()) break;
        body.append(chunk->data(), chunk->size());
      }
      auto after = co_await a.body->next();
      co_return std::pair{std::move(body), after && after->empty()};
    }());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

TEST_F(FileAnswerTest, WholeRangeHeadAndMethods) {
  auto p = write("ten.wav", "0123456789");
  auto [a, body] = serve(opener(p), "GET", std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body, "0123456789");
  std::tie(a, body) = serve(opener(p), "GET", "bytes=7-");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(body, "789");
  std::tie(a, body) = serve(opener(p), "GET", "bytes=2-5", 3);
  EXPECT_EQ(a.headers["Content-Range"], "bytes 2-4/10");
  EXPECT_EQ(body, "234");
  std::tie(a, body) = serve(opener(p), "HEAD", std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["Content-Length"], "10");
  EXPECT_EQ(a.body, nullptr);
  std::tie(a, body) = serve(opener(p), "POST", std::nullopt);
  EXPECT_EQ(a.status, 405);
  std::tie(a, body) = serve(opener(write("empty.wav", "")), "GET", std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["Content-Length"], "0");
  EXPECT_EQ(body, "");
  EXPECT_TRUE(log->lines.empty());
}

// Waits until a change made now gets a time stamp other than the file's
// last one, also where the kernel stamps changes from a coarse clock.
void await_next_stamp(const std::filesystem::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the coarse clock did not move";
    std::this_thread::yield();
  }
}

// Rewrites a file in place with other bytes of the same size and puts its
// modification time back.
void rewrite_in_place(const std::filesystem::path& p, char byte) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  await_next_stamp(p);
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes(static_cast<std::size_t>(st.st_size), byte);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST_F(FileAnswerTest, EntityTagNamesTheVersionAndIfRangeHoldsToIt) {
  auto p = write("ten.wav", "0123456789");
  auto [a, body] = serve(opener(p), "GET", "bytes=2-3");
  const std::string tag = a.headers["ETag"];
  ASSERT_TRUE(tag.starts_with('"')) << tag;
  EXPECT_EQ(serve(opener(p), "HEAD", std::nullopt).first.headers["ETag"], tag);
  EXPECT_EQ(serve(opener(p), "GET", "bytes=10-").first.headers["ETag"], tag);
  EXPECT_EQ(serve(opener(p), "POST", std::nullopt).first.headers.count("ETag"), 0u);

  // The range applies only with its own version's tag.
  std::tie(a, body) = serve(opener(p), "GET", "bytes=2-3", kMaxRangeBytes, tag);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(body, "23");
  for (std::string other :
       {"W/" + tag, std::string("\"v1\""), std::string("Fri, 01 Jan 2100 00:00:00 GMT")}) {
    std::tie(a, body) = serve(opener(p), "GET", "bytes=2-3", kMaxRangeBytes, other);
    EXPECT_EQ(a.status, 200) << other;
    EXPECT_EQ(body, "0123456789") << other;
  }

  // Same size, the time stamp put back: still another version.
  rewrite_in_place(p, 'x');
  std::tie(a, body) = serve(opener(p), "GET", "bytes=2-3", kMaxRangeBytes, tag);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body, "xxxxxxxxxx");
  const std::string rewritten = a.headers["ETag"];
  EXPECT_NE(rewritten, tag);
  // Renamed over by a file of the same size and time stamp.
  auto q = write("other.wav", "yyyyyyyyyy");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, q.c_str(), times, 0), 0);
  std::filesystem::rename(q, p);
  std::tie(a, body) = serve(opener(p), "GET", "bytes=2-3", kMaxRangeBytes, rewritten);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body, "yyyyyyyyyy");
  EXPECT_NE(a.headers["ETag"], rewritten);
}

TEST_F(FileAnswerTest, BodyEndsRatherThanGiveBytesOfAnotherVersion) {
  // Larger than one read-ahead, so the rewrite lands before the end.
  auto p = write("rewritten.wav", std::string(3000000, 'a'));
  const auto [body, ended] = serve_changed_midway(p, [&] { rewrite_in_place(p, 'b'); });
  EXPECT_LT(body.size(), 3000000u);
  EXPECT_EQ(body.find_first_not_of('a'), std::string::npos) << "a byte of the rewritten file";
}

// The file as the first-read hook rewrites it: version k holds 1000 (k + 1)
// bytes of 'a' + k, so every version has a size, and a tag, of its own.
std::string version_bytes(int k) {
  return std::string(static_cast<std::size_t>(1000 * (k + 1)), static_cast<char>('a' + k));
}

std::string tag_of(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<no file>";
  const auto id = file_identity(fd);
  ::close(fd);
  return id ? media_entity_tag(*id) : "<no identity>";
}

// What the hook does, call after call: notes the tag of the version just
// planned for, then, for the first `changes` calls, rewrites the file in
// place as the next version. The hook is a plain function, hence a global.
struct FirstReadChanges {
  std::filesystem::path path;
  int changes = 0;
  int calls = 0;
  std::vector<std::string> planned_tags;
};
FirstReadChanges* g_first_read_changes = nullptr;

void change_before_the_first_read() {
  FirstReadChanges& c = *g_first_read_changes;
  c.planned_tags.push_back(tag_of(c.path));
  if (++c.calls > c.changes) return;
  std::ofstream(c.path, std::ios::binary | std::ios::trunc) << version_bytes(c.calls);
}

// A file written while its first piece is read is planned again for the
// version it has become, three plans at the most; then its body ends at once.
TEST_F(FileAnswerTest, AFileChangedAtItsFirstReadIsPlannedAgainThreeTimesAtMost) {
  struct Case {
    const char* what;
    std::optional<std::string> range;
    bool if_range_of_the_first = false;
    int changes = 0;
    std::uint16_t status = 0;
    int plans = 0;           // the last one's version is the answer's
    std::size_t from = 0;    // where its body starts in that version
    bool body_ends = false;  // no byte goes out
  };
  const Case cases[] = {
      {"unchanged", std::nullopt, false, 0, 200, 1, 0, false},
      {"changed once", std::nullopt, false, 1, 200, 2, 0, false},
      {"changed twice", std::nullopt, false, 2, 200, 3, 0, false},
      {"changed at every read", std::nullopt, false, 10, 200, 3, 0, true},
      {"a range, against the new size", "bytes=500-", false, 1, 206, 2, 500, false},
      {"If-Range of the version that changed", "bytes=500-", true, 1, 200, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = write("changing.wav", version_bytes(0));
    FirstReadChanges changes;
    changes.path = p;
    changes.changes = c.changes;
    g_first_read_changes = &changes;
    std::optional<std::string> if_range;
    if (c.if_range_of_the_first) if_range = tag_of(p);
    detail::g_first_read_hook.store(&change_before_the_first_read);
    auto [a, body] = serve(opener(p), "GET", c.range, kMaxRangeBytes, if_range);
    detail::g_first_read_hook.store(nullptr);
    g_first_read_changes = nullptr;

    EXPECT_EQ(changes.calls, c.plans) << "plans made";
    if (changes.planned_tags.empty()) continue;
    const std::string version = version_bytes(c.plans - 1);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers["ETag"], changes.planned_tags.back());
    EXPECT_EQ(a.headers["Content-Length"], std::to_string(version.size() - c.from));
    if (c.status == 206) {
      EXPECT_EQ(a.headers["Content-Range"], "bytes " + std::to_string(c.from) + "-" +
                                                std::to_string(version.size() - 1) + "/" +
                                                std::to_string(version.size()));
    }
    EXPECT_EQ(body, c.body_ends ? std::string() : version.substr(c.from));
  }
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(FileAnswerTest, BodyLargerThanOneChunk) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  auto p = write("big.wav", bytes);
  auto [a, body] = serve(opener(p), "GET", "bytes=1000-");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(body, bytes.substr(1000));
}

TEST_F(FileAnswerTest, MissingFolderAndFifoAre404WithoutLog) {
  auto [a, body] = serve(opener(dir / "missing.wav"), "GET", std::nullopt);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.headers.at("Content-Length"), "0");
  // A missing file with another method is 404, not 405.
  std::tie(a, body) = serve(opener(dir / "missing.wav"), "POST", std::nullopt);
  EXPECT_EQ(a.status, 404);
  std::filesystem::create_directory(dir / "folder.wav");
  std::tie(a, body) = serve(opener(dir / "folder.wav"), "GET", std::nullopt);
  EXPECT_EQ(a.status, 404);
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  std::tie(a, body) = serve(opener(dir / "fifo.wav"), "GET", std::nullopt);
  EXPECT_EQ(a.status, 404);
  // A file beneath a file: ENOTDIR counts as missing.
  auto p = write("plain", "x");
  std::tie(a, body) = serve(opener(p / "below.wav"), "GET", std::nullopt);
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(FileAnswerTest, OtherOpenFailuresAreLogged) {
  MediaFileOpener denied = []() -> std::expected<int, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  };
  auto [a, body] = serve(denied, "GET", std::nullopt);
  EXPECT_EQ(a.status, 404);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0],
            "track t1: " + std::make_error_code(std::errc::permission_denied).message());
  MediaFileOpener throws = []() -> std::expected<int, std::error_code> {
    throw std::runtime_error("boom");
  };
  std::tie(a, body) = serve(throws, "GET", std::nullopt);
  EXPECT_EQ(a.status, 404);
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(log->lines[1], "track t1: background task failed");
}

TEST_F(FileAnswerTest, ShrunkFileEndsTheBodyEarly) {
  // Larger than one read-ahead, so the shrink lands before the end.
  std::string bytes(3000000, 'a');
  auto p = write("shrink.wav", bytes);
  const auto [body, ended] =
      serve_changed_midway(p, [&] { std::filesystem::resize_file(p, 1500000); });
  EXPECT_TRUE(ended) << "an ended stream stays ended";
  // The shrink is a new version of the file: the body stops before its
  // first read of it, at most at the new end, and holds only the old bytes.
  EXPECT_GE(body.size(), std::size_t{1} << 20);
  EXPECT_LE(body.size(), 1500000u);
  EXPECT_EQ(body.find_first_not_of('a'), std::string::npos);
}

TEST_F(FileAnswerTest, BodyPartlyOutOfThePageCacheIsReadWhole) {
  // The file dropped from the page cache, but for its first pages, after the
  // first read-ahead: the next read, tried from the cache, stops where the
  // cache ends (or reads nothing) and the pool reads on.
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
  auto p = write("cold.wav", bytes);
  auto drop = [&](off_t keep_from) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    char head[4096];
    ASSERT_EQ(::pread(fd, head, sizeof head, keep_from), static_cast<ssize_t>(sizeof head));
    ::close(fd);
  };
  for (off_t keep_from : {off_t{1} << 20, off_t{2} << 20}) {
    const auto [body, ended] = serve_changed_midway(p, [&] { drop(keep_from); });
    EXPECT_TRUE(body == bytes) << keep_from << ": " << body.size();
  }
  EXPECT_TRUE(log->lines.empty());
}

// Times past 2262 hold more nanoseconds than a signed 64-bit count: the
// identity wraps them (the sanitizer build stops on a signed overflow) and
// keeps, for every earlier time, the count and so the tag made before.
TEST(FileIdentityTimes, PastTheSigned64BitNanosecondsAndBefore) {
  test_support::TempDir dir{"vorel-media-times"};
  const auto path = dir / "take.wav";
  std::ofstream(path, std::ios::binary) << "0123456789";
  struct Case {
    std::int64_t seconds, nanos;
    std::int64_t want_ns;  // the count the tag carries
  } const cases[] = {
      // 2300-01-01: 10413792000 s, the count wrapped modulo 2^64.
      {10413792000, 0, static_cast<std::int64_t>(0x908538a63cce0000ull)},
      // 2262-04-11T23:47:16.854775807Z, the last time that fits.
      {9223372036, 854775807, 9223372036854775807},
      {1766000000, 123456789, 1766000000123456789},
      // 1969-01-01T00:00:00.000000123Z: before the epoch.
      {-31536000, 123, -31535999999999877},
  };
  for (const Case& c : cases) {
    const timespec times[2] = {{c.seconds, c.nanos}, {c.seconds, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.seconds;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto id = file_identity(fd);
    ::close(fd);
    ASSERT_TRUE(id) << c.seconds;
    EXPECT_EQ(id->modified_ns, c.want_ns) << c.seconds;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(c.want_ns));
    EXPECT_NE(media_entity_tag(*id).find(std::string("-") + hex + "-"), std::string::npos)
        << media_entity_tag(*id);
  }
}

// Whether a descriptor of this process has `path` open.
bool open_here(const std::filesystem::path& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// The descriptor an answer opens is owned from the open on: when the runtime
// goes away while the open's result waits for the answer's coroutine, the
// dropped result closes the file.
TEST(FileAnswerOwnership, AnOpenDroppedWithTheRuntimeClosesItsFile) {
  test_support::TempDir dir{"vorel-media-owned"};
  const auto path = dir / "take.wav";
  std::ofstream(path, std::ios::binary) << "0123456789";
  std::promise<void> opened;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  MediaFileOpener open = [path, &opened, going]() -> std::expected<int, std::error_code> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    opened.set_value();
    going.wait();
    return fd;
  };
  auto rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2, 2});
  MediaRequest request;
  request.method = "GET";
  boost::asio::co_spawn(
      rt->executor(),
      serve_media_file(*rt, open, kMaxRangeBytes, nullptr, request, "track t1", "audio/wav"),
      boost::asio::detached);
  opened.get_future().wait();
  ASSERT_TRUE(open_here(path));
  // The io threads stop first; the open then returns into a runtime that
  // never resumes the answer, and goes with its handlers.
  std::thread stopper([&] { rt->shutdown(); });
  while (!rt->io().stopped()) std::this_thread::yield();
  go.set_value();
  stopper.join();
  rt.reset();
  EXPECT_FALSE(open_here(path));
}

}  // namespace
}  // namespace vorel::media
