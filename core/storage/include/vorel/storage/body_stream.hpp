#pragma once

// The unread body of a response and the response head that owns it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vorel/storage/http_types.hpp"

namespace vorel::storage {

// A chunk of the body, nothing at the end of the body, or the failure.
using BodyChunk = std::expected<std::optional<std::string>, HttpError>;

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyChunk> next_chunk() = 0;
};

// Chunks are read strictly one after the other by one task. Dropping the
// stream abandons the rest of the body (the exchange is ended).
class BodyStream {
 public:
  BodyStream() = default;
  explicit BodyStream(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}

  boost::asio::awaitable<BodyChunk> next_chunk();

 private:
  std::unique_ptr<BodySource> source_;
};

struct StreamingResponse {
  std::string status_text;
  HeaderPairs headers;
  BodyStream body;
  std::uint16_t status = 0;
  bool redirected = false;
};

}  // namespace vorel::storage
