#include "vorel/storage/body_stream.hpp"

namespace vorel::storage {

namespace {

boost::asio::awaitable<DrainResult> empty_body() {
  co_return DrainResult(0);
}

// The sink arrives through a shared pointer: plain functions hand it over,
// so no temporary of the caller's co_await expression is a coroutine
// argument (g++ 12 destroys those twice).
boost::asio::awaitable<DrainResult> drain_by_chunks(BodySource* source,
                                                    std::shared_ptr<BodySink> sink) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await source->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return total;
    if (!(*sink)((*chunk)->data(), (*chunk)->size())) {
      co_return std::unexpected(HttpError::other(std::string(kSinkStoppedText)));
    }
    total += (*chunk)->size();
  }
}

}  // namespace

boost::asio::awaitable<BodyChunk> BodyStream::next_chunk() {
  if (!source_) co_return std::optional<std::string>();
  co_return co_await source_->next_chunk();
}

boost::asio::awaitable<DrainResult> BodyStream::drain_into(BodySink sink) {
  if (!source_) return empty_body();
  return source_->drain_into(std::move(sink));
}

boost::asio::awaitable<DrainResult> BodySource::drain_into(BodySink sink) {
  return drain_by_chunks(this, std::make_shared<BodySink>(std::move(sink)));
}

}  // namespace vorel::storage
