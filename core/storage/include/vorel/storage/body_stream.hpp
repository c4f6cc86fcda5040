#pragma once

// The unread body of a response and the response head that owns it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/storage/http_types.hpp"

namespace vorel::storage {

// A chunk of the body, nothing at the end of the body, or the failure.
using BodyChunk = std::expected<std::optional<std::string>, HttpError>;

// Takes the body piece by piece, in order, as it arrives; false stops the
// exchange (the drain then fails with "the body sink stopped the download").
// It may run on the HTTP client's own thread, inside the transfer: it must
// not wait on other network work; a file write and a hash update are fine.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

// The whole body handed to a sink: the byte count, or the failure.
using DrainResult = std::expected<std::uint64_t, HttpError>;

// The error text of a drain that the sink stopped.
inline constexpr std::string_view kSinkStoppedText = "the body sink stopped the download";

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyChunk> next_chunk() = 0;
  // Hands the rest of the body to `sink`. The default reads chunk by chunk;
  // a source may instead feed the sink where the bytes arrive, sparing a copy.
  virtual boost::asio::awaitable<DrainResult> drain_into(BodySink sink);
};

// Chunks are read strictly one after the other by one task. Dropping the
// stream abandons the rest of the body (the exchange is ended).
class BodyStream {
 public:
  BodyStream() = default;
  explicit BodyStream(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}

  boost::asio::awaitable<BodyChunk> next_chunk();
  // Hands the rest of the body to `sink` (see BodySink); after it the stream
  // is at its end. Pass a named sink, not a lambda made in the co_await
  // expression: g++ 12 destroys such temporaries twice.
  boost::asio::awaitable<DrainResult> drain_into(BodySink sink);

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
