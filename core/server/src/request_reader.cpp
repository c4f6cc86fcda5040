#include "vorel/server/request_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "text.hpp"
#include "vorel/server/envelope.hpp"

namespace vorel::server {

namespace http = boost::beast::http;

RequestResponse request_refusal(http::status status, std::string_view text, RefusalForm form) {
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

std::optional<RequestResponse> framing_refusal(const http::request<http::string_body>& msg,
                                               bool check_host) {
  std::size_t codings = 0;
  bool empty = false;  // an empty coding is never valid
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
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end())
    return request_refusal(http::status::bad_request, "host header is missing");
  return std::nullopt;
}

bool request_has_body(const RequestParser& p) {
  if (p.chunked()) return true;
  auto len = p.content_length();
  return len && *len > 0;
}

BodyFeed feed_request_body(RequestParser& p, boost::beast::flat_buffer& buffer) {
  while (buffer.size() > 0 && !p.is_done()) {
    boost::beast::error_code ec;
    std::size_t used = p.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) return BodyFeed::TooLarge;
    if (ec) return BodyFeed::Unreadable;
    if (used == 0) break;
  }
  if (p.is_done()) return BodyFeed::Done;
  if (p.chunked()) {
    // What the parser left is an unfinished chunk line. It waits for a CRLF,
    // so a bare LF would hold the connection until the time-out.
    std::string_view left(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (left.find('\n') != std::string_view::npos || left.size() > kRequestHeaderLimit)
      return BodyFeed::Unreadable;
  }
  return BodyFeed::NeedMore;
}

}  // namespace vorel::server
