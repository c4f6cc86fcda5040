#pragma once

// Routes that a module above the server mounts inside the Core's guard (the
// media routes): the server admits the request (Host, Origin, bearer token)
// and then hands it over; the answer's body, when it has one, is streamed
// in chunks. Installed once at start-up; called concurrently, one task per
// request.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorel/runtime/byte_chunk.hpp"

namespace vorel::server {

struct MountedRequest {
  std::string method;                   // as sent, extension methods included
  std::optional<std::string> range;     // the first Range header, made valid UTF-8
  std::optional<std::string> if_range;  // the first If-Range header, made valid UTF-8
  std::string path;                     // without the query
};

// Bytes of a body in a buffer the chunk owns, so a route can hand over its
// read buffers without a copy.
using BodyChunk = runtime::ByteChunk;

class MountedBody {
 public:
  virtual ~MountedBody() = default;
  // The next chunk; empty once the body has ended. An error, or an end
  // before Content-Length bytes were sent, aborts the connection.
  virtual boost::asio::awaitable<std::expected<BodyChunk, std::error_code>> next() = 0;
};

struct MountedAnswer {
  std::uint16_t status = 404;
  // Sent as they stand: Content-Length included, also on answers to HEAD.
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<MountedBody> body;  // null: no body
};

class MountedRoutes {
 public:
  virtual ~MountedRoutes() = default;
  // Whether the path is one of these routes; others fall through.
  virtual bool owns(std::string_view path) const = 0;
  virtual boost::asio::awaitable<MountedAnswer> serve(MountedRequest request) = 0;
};

}  // namespace vorel::server
