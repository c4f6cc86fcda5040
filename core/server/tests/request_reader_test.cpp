/*
 * Checks that a chunked request body is read the same way however the network splits it. A helper
 * plays the socket: it parses a fixed head, then feeds body pieces to the reader until it gives a
 * verdict or the pieces run out. Tables pair raw bodies with the expected outcome, and the tests
 * replay each one under many different cuts.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorel/server/request_reader.hpp"

using namespace vorel::server;

namespace {

// Body and left are filled in only when the reader reports Done, so for other verdicts two
// outcomes compare by feed alone.
struct Outcome {
  BodyFeed feed = BodyFeed::NeedMore;
  std::string body;
  std::string left;  // bytes after the body: the next request
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Outcome.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "feed " << static_cast<int>(o.feed) << ", body \"" << o.body << "\", left \"" << o.left
      << "\"";
}

const std::string kHead =
    "POST /v1/ipc/test:echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Feeds a chunked body to the reader in the pieces `cuts` makes of it, as
// reads of a socket would hand them over: the first piece arrives with the
// head, each further one only once the reader asked for more.
Outcome feed_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts,
                       std::size_t limit = 1 << 20) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  // Cuts are offsets into body, in ascending order and no greater than its size. Cuts {3, 7} of 13
  // bytes give the pieces 0-3, 3-7 and 7-13; a repeated cut gives an empty piece.
  for (std::size_t c : cuts) {
    pieces.push_back(body.substr(at, c - at));
    at = c;
  }
  pieces.push_back(body.substr(at));

  RequestParser parser;
  parser.header_limit(kRequestHeaderLimit);
  boost::beast::flat_buffer buffer;
  auto append = [&](std::string_view s) {
    auto into = buffer.prepare(s.size());
    std::memcpy(into.data(), s.data(), s.size());
    buffer.commit(s.size());
  };
  append(kHead);
  append(pieces[0]);
  while (!parser.is_header_done()) {
    boost::beast::error_code ec;
    // The parser stops at the end of the head, and only what it took is consumed, so body bytes
    // that came along stay in the buffer for the reader.
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec) ADD_FAILURE() << "head: " << ec.message();
    if (ec) return {};
  }
  parser.body_limit(limit);
  ChunkLineGuard lines;
  Outcome out;
  std::size_t next = 1;
  for (;;) {
    out.feed = feed_request_body(parser, buffer, lines);
    // Running out of pieces while the reader still wants more is a result too: the unfinished body
    // row expects NeedMore.
    if (out.feed != BodyFeed::NeedMore || next == pieces.size()) break;
    append(pieces[next++]);
  }
  if (out.feed == BodyFeed::Done) {
    out.body = parser.get().body();
    // What follows the body may sit unread in the buffer or in pieces not yet appended. Joining
    // both makes left independent of the cut.
    out.left = std::string(static_cast<const char*>(buffer.data().data()), buffer.size());
    for (; next < pieces.size(); ++next) out.left += pieces[next];
  }
  return out;
}

struct Case {
  std::string name;
  std::string body;
  Outcome want;
};

std::vector<Case> cases() {
  using F = BodyFeed;
  const std::string next = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Chunk sizes are hex and may have leading zeros: A is 10 and 00b is 11, which gives 21 bytes of
  // body. In the last row 20 means 32 bytes, over the limit of 16 that the test sets for it.
  return {
      {"one chunk", "3\r\n[1]\r\n0\r\n\r\n", {F::Done, "[1]", ""}},
      {"chunks of one byte", "1\r\n[\r\n1\r\n1\r\n1\r\n]\r\n0\r\n\r\n", {F::Done, "[1]", ""}},
      {"extensions", "3;a=b;c\r\n[1]\r\n0;x=\"y\"\r\n\r\n", {F::Done, "[1]", ""}},
      {"trailers", "3\r\n[1]\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", {F::Done, "[1]", ""}},
      {"hex sizes", "A\r\n0123456789\r\n00b\r\nabcdefghijk\r\n000\r\n\r\n",
       {F::Done, "0123456789abcdefghijk", ""}},
      {"a pipelined request after", "3\r\n[1]\r\n0\r\n\r\n" + next, {F::Done, "[1]", next}},
      {"bare LF ends a size line", "3\n[1]\r\n0\r\n\r\n", {F::Unreadable, "", ""}},
      {"bare LF after the data", "3\r\n[1]\n0\r\n\r\n", {F::Unreadable, "", ""}},
      {"bare LF ends the body", "3\r\n[1]\r\n0\n\n", {F::Unreadable, "", ""}},
      {"bare LF in a trailer", "3\r\n[1]\r\n0\r\nX: 1\n\r\n", {F::Unreadable, "", ""}},
      {"CR without LF", "3\r[1]\r\n0\r\n\r\n", {F::Unreadable, "", ""}},
      {"data longer than its size", "2\r\n[1]\r\n0\r\n\r\n", {F::Unreadable, "", ""}},
      {"size that is not hex", "g\r\n[1]\r\n0\r\n\r\n", {F::Unreadable, "", ""}},
      {"unfinished body", "3\r\n[1]\r\n0\r\n", {F::NeedMore, "", ""}},
      {"over the body limit", "20\r\n" + std::string(32, 'a') + "\r\n0\r\n\r\n",
       {F::TooLarge, "", ""}},
  };
}

// The outcome must not depend on how the bytes were cut: every cut into two
// pieces and into three.
TEST(RequestReader, ChunkedBodyAlikeForEveryCut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t limit = c.want.feed == BodyFeed::TooLarge ? 16 : 1 << 20;
    ASSERT_EQ(feed_in_pieces(c.body, {}, limit), c.want);
    const std::size_t n = c.body.size();
    for (std::size_t i = 0; i <= n; ++i) {
      ASSERT_EQ(feed_in_pieces(c.body, {i}, limit), c.want) << "cut at " << i;
      // Starting j at i includes an empty middle piece. A 13-byte body gets 14 cuts into two
      // pieces and 105 into three.
      for (std::size_t j = i; j <= n; ++j) {
        ASSERT_EQ(feed_in_pieces(c.body, {i, j}, limit), c.want) << "cuts at " << i << ", " << j;
      }
    }
  }
}

// Lines near the 64 KiB limit: refused over it, taken under it, in one
// piece or in reads of any size.
TEST(RequestReader, ChunkLineLimitAlikeForEveryCut) {
  using F = BodyFeed;
  // The line is ext + 4 characters long before its CR LF. With ext at the limit minus 4 it is
  // exactly at the limit and passes; one more character is refused.
  auto size_line = [](std::size_t ext) {
    return "3;x=" + std::string(ext, 'e') + "\r\n[1]\r\n0\r\n\r\n";
  };
  auto trailers = [](std::size_t bytes) {
    return "3\r\n[1]\r\n0\r\nX-Pad: " + std::string(bytes, 't') + "\r\n\r\n";
  };
  const Case big[] = {
      {"size line over the limit", size_line(70 * 1024), {F::Unreadable, "", ""}},
      {"size line just over", size_line(kRequestHeaderLimit - 3), {F::Unreadable, "", ""}},
      {"size line at the limit", size_line(kRequestHeaderLimit - 4), {F::Done, "[1]", ""}},
      {"trailers over the limit", trailers(70 * 1024), {F::Unreadable, "", ""}},
      {"trailers under the limit", trailers(60 * 1024), {F::Done, "[1]", ""}},
  };
  for (const Case& c : big) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(feed_in_pieces(c.body, {}), c.want);
    // Even the largest step is well below the limit, so an overlong line is spread over several
    // reads.
    for (std::size_t step : {1u, 7u, 4096u, 16384u}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = step; at < c.body.size(); at += step) cuts.push_back(at);
      ASSERT_EQ(feed_in_pieces(c.body, cuts), c.want) << "pieces of " << step;
    }
    for (std::size_t at = 0; at <= c.body.size(); at += 509) {
      ASSERT_EQ(feed_in_pieces(c.body, {at}), c.want) << "cut at " << at;
    }
  }
}

}  // namespace
