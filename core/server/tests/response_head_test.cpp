/*
 * Compares a hand-written response head, byte for byte, with the one Beast's serializer produces
 * for the same message. Each row builds a response, fills in its fields and renders it both ways,
 * so Beast serves as the reference and no expected text is spelled out.
 */
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <string>

#include "response_head.hpp"

namespace http = boost::beast::http;
using vorel::server::detail::write_response_head;

namespace {

// The head as Beast's own serializer writes it.
std::string beast_head(http::response<http::string_body>& res) {
  http::response_serializer<http::string_body> sr(res);
  // Split mode makes the serializer give out the head apart from the body; otherwise body bytes
  // could end up in the same buffers and in the result.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // The serializer moves on only by what is consumed; without this call next would offer the
      // same buffers again.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) throw boost::system::system_error(ec);
  }
  return out;
}

}  // namespace

TEST(ResponseHead, AsBeastWritesIt) {
  struct Case {
    http::status status;
    unsigned version;
    bool keep_alive;
    const char* reason;  // empty: the status's own
    std::string body;
  };
  const Case cases[] = {
      {http::status::ok, 11, true, "", R"({"ok":true,"data":[]})"},
      {http::status::ok, 11, false, "", "{}"},
      {http::status::ok, 10, true, "", "x"},  // 1.0 keep-alive says so
      {http::status::no_content, 11, true, "", ""},
      {http::status::not_found, 11, true, "Gone Fishing", "nope"},
      {static_cast<http::status>(599), 11, true, "", ""},  // a code Beast has no reason for
  };
  for (const auto& c : cases) {
    http::response<http::string_body> res{c.status, c.version};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.insert(http::field::vary, "Origin");
    res.insert("X-Custom", "a, b");
    if (*c.reason) res.reason(c.reason);
    res.body() = c.body;
    res.keep_alive(c.keep_alive);
    // Derives the length field from the body, so it has to come after the body is set.
    res.prepare_payload();
    std::string mine = "stale text the head replaces";
    write_response_head(res.base(), mine);
    EXPECT_EQ(mine, beast_head(res)) << res.result_int() << " HTTP/" << c.version;
  }
}
