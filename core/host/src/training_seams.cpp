/*
 * Answers a request sent through this client with one fixed error and never touches the network.
 */
#include "vorel/host/training_seams.hpp"

namespace vorel::host {

boost::asio::awaitable<std::expected<storage::StreamingResponse, storage::HttpError>>
NoHttpClient::send(storage::RedirectMode, storage::HttpRequest) {
  co_return std::unexpected(storage::HttpError::other(std::string(kNoHttpClientText)));
}

}  // namespace vorel::host
