/*
 * Checks and reads HTTP requests around Beast's parser, and builds the responses for those it
 * turns down. head_read_refusal handles failed head reads, framing_refusal checks a parsed head,
 * and feed_request_body pushes buffered bytes into the parser. For chunked bodies ChunkLineGuard
 * walks the same bytes first, holding line endings and line lengths to stricter rules. The guard
 * keeps its state between calls, so one guard must follow one body from its start.
 */
#include "vorel/server/request_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cstdint>

#include "text.hpp"
#include "vorel/server/envelope.hpp"

namespace vorel::server {

namespace http = boost::beast::http;

RequestResponse request_refusal(http::status status, std::string_view text, RefusalForm form) {
  // Version 11 is Beast's number for HTTP/1.1. The Content-Length is not set here.
  RequestResponse res{status, 11};
  if (form == RefusalForm::PlainText) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    return res;
  }
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = reply_envelope_text(verb_err(std::string(text)));
  return res;
}

std::optional<RequestResponse> head_read_refusal(boost::beast::error_code ec, bool timed_out) {
  namespace asio = boost::asio;
  // Tested before the error code, because a read cancelled by a timer can end in
  // operation_aborted, which below means that no answer is sent.
  if (timed_out) return request_refusal(http::status::request_timeout, "request head timed out");
  if (ec == http::error::header_limit)
    return request_refusal(http::status::request_header_fields_too_large,
                           "request header fields are too large");
  // The peer went away, or the connection was closed under the read: nobody to answer.
  if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated)
    return std::nullopt;
  return request_refusal(http::status::bad_request, "bad request");
}

// Returns nullopt when the head is acceptable. "chunked" passes, "gzip, chunked" gets 501, and
// "chunked, chunked" gets 400 because two codings are counted.
std::optional<RequestResponse> framing_refusal(const http::request<http::string_body>& msg,
                                               bool check_host) {
  std::size_t codings = 0;
  bool empty = false;  // an empty coding is never valid
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // different name and still count codings across repeated headers.
  for (auto it = msg.find(http::field::transfer_encoding);
       it != msg.end() && it->name() == http::field::transfer_encoding; ++it) {
    std::string_view v = it->value();
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = v.find(',', start);
      std::string_view item =
          v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      item = text::trim_ascii_ws(item.substr(0, item.find(';')));
      if (!item.empty()) {
        if (!text::iequals_ascii(item, "chunked"))
          return request_refusal(http::status::not_implemented, "transfer coding is not supported");
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (text::trim_ascii_ws(it->value()).empty()) empty = true;
  }
  if (msg.find(http::field::transfer_encoding) != msg.end() && (codings != 1 || empty))
    return request_refusal(http::status::bad_request, "bad request");
  if (!check_host) return std::nullopt;
  if (msg.count(http::field::host) > 1)
    return request_refusal(http::status::bad_request, "bad request");
  // HTTP/1.0 requests may leave out Host; from 1.1 on it is required.
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end())
    return request_refusal(http::status::bad_request, "host header is missing");
  return std::nullopt;
}

// Needs a parsed head. A chunked request counts as having a body even if its first chunk turns out
// to be the last.
bool request_has_body(const RequestParser& p) {
  if (p.chunked()) return true;
  auto len = p.content_length();
  return len && *len > 0;
}

// Resumes at seen_, the first byte not yet examined, so bytes still waiting in the buffer are not
// run through the state machine twice.
bool ChunkLineGuard::check(std::string_view buffered) {
  for (std::size_t i = seen_; i < buffered.size() && !broken_ && state_ != State::Done; ++i) {
    if (state_ == State::Data) {
      // Chunk data is skipped whole, not looked at.
      const std::uint64_t skip = std::min<std::uint64_t>(data_left_, buffered.size() - i);
      data_left_ -= skip;
      // The loop's own ++i supplies the last step. With 5 data bytes left, i at 10 and 13
      // buffered, skip is 3, i becomes 12 and then 13, and 2 bytes remain for the next call. Data
      // is entered only with a nonzero size, so skip is at least 1.
      i += static_cast<std::size_t>(skip) - 1;
      if (data_left_ == 0) state_ = State::DataCr;
      continue;
    }
    if (!see(buffered[i])) broken_ = true;
  }
  seen_ = buffered.size();
  return !broken_;
}

// Advances the state machine by one byte and returns false on a violation. A CR must be followed
// by LF and a bare LF is refused, in size lines and trailers alike.
bool ChunkLineGuard::see(char c) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  switch (state_) {
    case State::DataCr:
      if (c != '\r') return false;
      state_ = State::DataLf;
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      state_ = State::SizeLine;
      size_ = 0;
      in_size_ = true;
      line_ = 0;
      return true;
    case State::SizeLine:
      if (cr_) {
        cr_ = false;
        if (c != '\n') return false;
        if (size_ == 0) {
          // The last chunk: its line counts toward the trailer section.
          state_ = State::Trailer;
          // Adds the CR and LF, which the size line does not count. line_ is not reset, so the
          // last chunk's line and the trailers share one kRequestHeaderLimit.
          line_ += 2;
          trailer_line_ = 0;
        } else {
          state_ = State::Data;
          data_left_ = size_;
        }
        return true;
      }
      if (c == '\n') return false;
      if (c == '\r') {
        cr_ = true;
        return true;
      }
      if (++line_ > kRequestHeaderLimit) return false;
      // Digits count up to the first non-hex character; the rest of the line is extension text.
      // "1a;x" gives 1, then 1*16+10 = 26, and the ';' ends the number.
      if (in_size_) {
        int d = hex(c);
        if (d < 0) {
          in_size_ = false;
        } else {
          // An overflowing size is the parser's to refuse; it is kept here
          // from wrapping into a small one.
          if (size_ > (UINT64_MAX >> 4)) return false;
          size_ = size_ * 16 + static_cast<unsigned>(d);
        }
      }
      return true;
    case State::Trailer:
      if (++line_ > kRequestHeaderLimit) return false;
      if (cr_) {
        cr_ = false;
        if (c != '\n') return false;
        if (trailer_line_ == 0) state_ = State::Done;  // the empty line ends the body
        trailer_line_ = 0;
        return true;
      }
      if (c == '\n') return false;
      if (c == '\r') {
        cr_ = true;
        return true;
      }
      ++trailer_line_;
      return true;
    case State::Data:
    case State::Done:
      return true;
  }
  return true;
}

// On NeedMore the caller reads more into the same buffer and calls again. Bytes after the end of
// the body stay in the buffer.
BodyFeed feed_request_body(RequestParser& p, boost::beast::flat_buffer& buffer,
                           ChunkLineGuard& lines) {
  auto buffered = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  // Runs before put, so the parser takes no chunked bytes that the guard has not examined.
  if (p.chunked() && !p.is_done() && !lines.check(buffered())) return BodyFeed::Unreadable;
  while (buffer.size() > 0 && !p.is_done()) {
    boost::beast::error_code ec;
    std::size_t used = p.put(buffer.data(), ec);
    buffer.consume(used);
    // Keeps the guard in step with the buffer, whose front has just moved by the same amount.
    lines.consumed(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) return BodyFeed::TooLarge;
    if (ec) return BodyFeed::Unreadable;
    // Without progress or an error the loop would otherwise spin forever.
    if (used == 0) break;
  }
  return p.is_done() ? BodyFeed::Done : BodyFeed::NeedMore;
}

}  // namespace vorel::server
