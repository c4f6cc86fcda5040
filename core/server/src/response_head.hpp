#pragma once

// The head of an HTTP answer as text, exactly as Beast's serializer writes
// it: status line, the fields in their order, the blank line. The answers
// of the verb routes go out as this head and the body in one gathering
// write, which spares the serializer's buffer sequences per request.
// Pure function; any thread.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

namespace vorel::server::detail {

// Replaces `out` with the head of `h`; `out` keeps its capacity.
inline void write_response_head(const boost::beast::http::response_header<>& h, std::string& out) {
  out.clear();
  const unsigned v = h.version();
  const unsigned code = h.result_int();
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       char('0' + v / 10 % 10),
                       '.',
                       char('0' + v % 10),
                       ' ',
                       char('0' + code / 100 % 10),
                       char('0' + code / 10 % 10),
                       char('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out += h.reason();
  out += "\r\n";
  for (const auto& f : h) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace vorel::server::detail
