// vorel_storage_fetch URL [CA_PEM_FILE]: streams URL through send_streaming
// (the download preset) into a sink that counts and drops the bytes inside
// the transfer, like `curl -o /dev/null`.
// Prints the byte count; the test CA, when given, is trusted as tests do.

#include <sys/resource.h>

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/http_test_hooks.hpp"
#include "vorel/storage/request.hpp"

namespace asio = boost::asio;
using namespace vorel;

// Downloads a URL through the streaming client and counts the body bytes without keeping them. The
// coroutine awaits the response, drains its body into a sink and returns the total; an error at
// either stage comes back as the error value. main adds the extra certificates, if given, before
// it builds the client, then blocks on the coroutine.
asio::awaitable<std::expected<std::uint64_t, storage::HttpError>> download(
    std::shared_ptr<storage::HttpClient> client, std::string url) {
  storage::HttpRequest request{std::move(url), {}, std::nullopt, storage::HttpMethod::GET};
  auto response = co_await storage::send_streaming(client, storage::presets::adapter_download(),
                                                   std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // Shared because the sink is moved into the drain, while the total is still read here
  // afterwards.
  auto total = std::make_shared<std::uint64_t>(0);
  storage::BodySink sink = [total](const char*, std::size_t n) {
    *total += n;
    return true;
  };
  auto drained = co_await response->body.drain_into(std::move(sink));
  if (!drained) co_return std::unexpected(drained.error());
  co_return *total;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s URL [CA_PEM_FILE]\n", argv[0]);
    return 2;
  }
  if (argc == 3) {
    std::ifstream in(argv[2]);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    storage::testing::add_test_root_certificates(pem);
  }
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto client = storage::build_http_clients(rt.executor());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  auto result = runtime::block_on(rt, download(*client, argv[1]));
  // The outer layer is empty when block_on yields no result, reported as "runtime"; the inner one
  // holds the download's own error or count, hence the double dereference below.
  if (!result || !*result) {
    std::fprintf(stderr, "download failed: %s\n",
                 result ? (*result).error().text().c_str() : "runtime");
    return 1;
  }
  std::printf("%llu bytes\n", static_cast<unsigned long long>(**result));
  return 0;
}
