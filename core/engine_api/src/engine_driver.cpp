/*
 * Gives each driver the JSON forms of its typed preparation: a value is read into a
 * GenerateRequest, passed to the derived driver's own coroutine, and the result is written back as
 * JSON. Read failures carry a fixed prefix, while a driver's refusal passes through unchanged.
 */
#include "vorel/engine_api/engine_driver.hpp"

namespace vorel::engine_api {

std::expected<GenerateRequest, std::string> generate_request_from_value(const json::Value& v) {
  auto r = contract::read_generate_request(v);
  if (!r) return std::unexpected("generation request is invalid: " + r.error().message);
  return std::move(*r);
}

boost::asio::awaitable<std::expected<json::Value, std::string>> EngineDriver::prepare_request_json(
    json::Value request) {
  auto read = generate_request_from_value(request);
  // A request that cannot be read ends here, before the driver's coroutine is started.
  if (!read) co_return std::unexpected(read.error());
  auto prepared = co_await prepare_request(std::move(*read));
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return contract::write_generate_request(*prepared);
}

boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
EngineDriver::prepare_comparison_json(json::Value request, ComparisonVariant comparison) {
  auto read = generate_request_from_value(request);
  if (!read) co_return std::unexpected(read.error());
  auto pair = co_await prepare_comparison(std::move(*read), std::move(comparison));
  if (!pair) co_return std::unexpected(pair.error());
  // Keeps the driver's order of the pair.
  co_return std::make_pair(contract::write_generate_request(pair->first),
                           contract::write_generate_request(pair->second));
}

}  // namespace vorel::engine_api
