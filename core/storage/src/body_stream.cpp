#include "vorel/storage/body_stream.hpp"

namespace vorel::storage {

boost::asio::awaitable<BodyChunk> BodyStream::next_chunk() {
  if (!source_) co_return std::optional<std::string>();
  co_return co_await source_->next_chunk();
}

}  // namespace vorel::storage
