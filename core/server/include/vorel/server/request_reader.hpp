#pragma once

// Reading one HTTP/1.1 request from a connection, shared by the loopback
// Core server (plain TCP) and the LAN pairing server (TLS): the wait for the
// next request, the head under a 64 KiB limit, the framing refusals, and the
// body under a route's limit (100-continue, buffered bytes first, a bare LF or
// an over-long line in a chunked body refused as soon as it arrives, however
// the bytes were cut into reads).
//
// Time limits are the caller's: the reader says which phase it enters through
// `hooks.enter(RequestPhase)`, asks `hooks.timed_out()` after a read returns,
// and reports the body's progress through `hooks.progress()`. A read that
// ends with beast::error::timeout (a tcp_stream deadline) counts as timed out
// too.
//
// Threading: the coroutines run on the connection's executor and touch only
// what they are given. Lifetime: the stream, buffer, parser and hooks must
// outlive the awaited call.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorel/door/request_limits.hpp"

namespace vorel::server {

namespace request_reader_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
}  // namespace request_reader_detail

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using RequestResponse = boost::beast::http::response<boost::beast::http::string_body>;

using door::kRequestHeaderLimit;
using door::kRequestReadSize;

// What the connection waits for, which decides its deadline.
enum class RequestPhase { Idle, Head, Body, Busy, Write };

// How the reader's refusals are written: the JSON reply envelope (the
// default) or plain text, both with cache-control no-store only for JSON.
enum class RefusalForm { Json, PlainText };

RequestResponse request_refusal(boost::beast::http::status status, std::string_view text,
                                RefusalForm form = RefusalForm::Json);

// The answer to a head that could not be read: none when the peer went away
// (or the connection was closed under it), else 408, 431 or 400.
std::optional<RequestResponse> head_read_refusal(boost::beast::error_code ec, bool timed_out);

// The refusal of a request whose framing cannot be trusted: a body is either
// sized by Content-Length or chunked as the one and final transfer coding.
// With `check_host`, also one Host header, and one at all from HTTP/1.1.
std::optional<RequestResponse> framing_refusal(
    const boost::beast::http::request<boost::beast::http::string_body>& msg, bool check_host);

bool request_has_body(const RequestParser& p);

// Follows the lines of a chunked body byte by byte as they arrive, so that
// what no later byte could mend is refused at once and alike for every way
// the bytes were cut: a bare LF or a CR without its LF (the parser would wait
// for a CRLF until the time-out), a chunk-size line over kRequestHeaderLimit,
// a last-chunk line plus trailer section over it. Everything else is the
// parser's to judge. Bytes after the body's end are left alone (a pipelined
// request). One guard per body.
class ChunkLineGuard {
 public:
  // Looks at the bytes of `buffered` it has not seen yet (those after the
  // ones seen before and not consumed since); false once a rule is broken.
  bool check(std::string_view buffered);
  // The parser took `n` bytes from the front of the buffer.
  void consumed(std::size_t n) { seen_ -= n < seen_ ? n : seen_; }

 private:
  bool see(char c);
  enum class State { SizeLine, Data, DataCr, DataLf, Trailer, Done };
  State state_ = State::SizeLine;
  std::size_t seen_ = 0;         // bytes at the buffer's front already seen
  std::uint64_t size_ = 0;       // the chunk size read so far
  bool in_size_ = true;          // still in the size's hex digits
  bool cr_ = false;              // the previous byte was a CR
  std::size_t line_ = 0;         // bytes of the current line (or trailer section)
  std::size_t trailer_line_ = 0; // bytes of the current trailer line
  std::uint64_t data_left_ = 0;  // chunk data still to come
  bool broken_ = false;
};

// One step of the body: feeds what `buffer` holds to the parser, `lines`
// watching a chunked one.
enum class BodyFeed { Done, NeedMore, TooLarge, Unreadable };
BodyFeed feed_request_body(RequestParser& p, boost::beast::flat_buffer& buffer,
                           ChunkLineGuard& lines);

// How a head read ended.
struct HeadRead {
  enum class Kind { Ok, Closed, Refused };
  Kind kind = Kind::Closed;
  std::optional<RequestResponse> refusal;  // Refused: write it, then close
  unsigned version = 11;  // the refusal's HTTP version: the request's once its head was read
};

// Waits for the next request (phase Idle while nothing is buffered), then
// reads its head (phase Head) into `parser`, whose header limit it sets; the
// body limit is left unset for the route. On Ok the phase is Busy and the
// framing was checked.
template <class Stream, class Hooks>
boost::asio::awaitable<HeadRead> read_request_head(Stream& stream, boost::beast::flat_buffer& buffer,
                                                   RequestParser& parser, Hooks& hooks,
                                                   bool check_host) {
  using namespace request_reader_detail;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  parser.header_limit(kRequestHeaderLimit);
  parser.body_limit(boost::none);  // each route applies its own limit
  HeadRead out;
  if (buffer.size() == 0) {
    // Waiting for the next request: the idle time runs until its first byte.
    hooks.enter(RequestPhase::Idle);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kRequestReadSize), use_tuple);
    if (ec || hooks.timed_out()) co_return out;
    buffer.commit(n);
  }
  hooks.enter(RequestPhase::Head);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  const bool timed_out = hooks.timed_out() || ec == beast::error::timeout;
  if (timed_out || ec) {
    out.refusal = head_read_refusal(ec, timed_out);
    if (out.refusal) out.kind = HeadRead::Kind::Refused;
    co_return out;
  }
  hooks.enter(RequestPhase::Busy);
  out.version = parser.get().version();
  out.refusal = framing_refusal(parser.get(), check_host);
  out.kind = out.refusal ? HeadRead::Kind::Refused : HeadRead::Kind::Ok;
  co_return out;
}

// Reads the body under `limit`. Empty on success (the parser holds the body),
// else the refusal: 413 for a body over the limit (a declared length over it
// is refused before any of the body is read), 408 when it timed out, 400 when
// it could not be read.
template <class Stream, class Hooks>
boost::asio::awaitable<std::optional<RequestResponse>> read_request_body(
    Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, std::size_t limit,
    Hooks& hooks, RefusalForm form = RefusalForm::Json) {
  using namespace request_reader_detail;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto too_large = [&] {
    return request_refusal(http::status::payload_too_large, "request body is too large", form);
  };
  auto unreadable = [&] {
    return request_refusal(http::status::bad_request, "request body could not be read", form);
  };
  if (auto len = parser.content_length(); len && *len > limit) co_return too_large();
  if (parser.is_done()) co_return std::nullopt;
  parser.body_limit(limit);
  if (auto it = parser.get().find(http::field::expect);
      it != parser.get().end() && beast::iequals(it->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    hooks.enter(RequestPhase::Write);
    auto [cec, cn] = co_await asio::async_write(
        stream, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    if (cec) co_return unreadable();
  }
  hooks.enter(RequestPhase::Body);
  ChunkLineGuard lines;
  for (;;) {
    // Most bodies arrive with their head: what is buffered is parsed first.
    switch (feed_request_body(parser, buffer, lines)) {
      case BodyFeed::Done:
        hooks.enter(RequestPhase::Busy);
        co_return std::nullopt;
      case BodyFeed::TooLarge:
        co_return too_large();
      case BodyFeed::Unreadable:
        co_return unreadable();
      case BodyFeed::NeedMore:
        break;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kRequestReadSize), use_tuple);
    if (hooks.timed_out() || ec == beast::error::timeout)
      co_return request_refusal(http::status::request_timeout, "request body timed out", form);
    if (ec) co_return unreadable();
    buffer.commit(n);
    hooks.progress();
  }
}

}  // namespace vorel::server
