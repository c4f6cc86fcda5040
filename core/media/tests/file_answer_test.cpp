// Byte-range parsing, answer plans and the file answer over real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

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
                                            std::uint64_t cap = kMaxRangeBytes) {
    auto r =
        runtime::block_on(rt, [&]() -> boost::asio::awaitable<std::pair<MediaAnswer, std::string>> {
          MediaRequest req;
          req.method = method;
          req.range = range;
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
  auto r = runtime::block_on(rt, [&]() -> boost::asio::awaitable<std::string> {
    MediaRequest req;
    req.method = "GET";
    MediaAnswer a = co_await serve_media_file(rt, opener(p), kMaxRangeBytes, log, std::move(req),
                                              "track t1", "audio/wav");
    std::string body;
    auto first = co_await a.body->next();
    body.append(first->data(), first->size());
    std::filesystem::resize_file(p, 1500000);
    for (;;) {
      auto chunk = co_await a.body->next();
      if (!chunk || chunk->empty()) break;
      body.append(chunk->data(), chunk->size());
    }
    auto after = co_await a.body->next();  // an ended stream stays ended
    EXPECT_TRUE(after && after->empty());
    co_return body;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1500000u);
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
    auto r = runtime::block_on(rt, [&]() -> boost::asio::awaitable<std::string> {
      MediaRequest req;
      req.method = "GET";
      MediaAnswer a = co_await serve_media_file(rt, opener(p), kMaxRangeBytes, log,
                                                std::move(req), "track t1", "audio/wav");
      std::string body;
      auto first = co_await a.body->next();
      body.append(first->data(), first->size());
      drop(keep_from);
      for (;;) {
        auto chunk = co_await a.body->next();
        if (!chunk || chunk->empty()) break;
        body.append(chunk->data(), chunk->size());
      }
      co_return body;
    }());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == bytes) << keep_from << ": " << r->size();
  }
  EXPECT_TRUE(log->lines.empty());
}

}  // namespace
}  // namespace vorel::media
