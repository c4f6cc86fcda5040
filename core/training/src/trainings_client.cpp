/*
 * Turns a TrainingsCall into an HTTP request to the trainings service and the response into a
 * TrainingsAnswer. new_trainings_requester hands out a callable; each call resolves the base
 * address, builds the request, fetches it and parses the body. Only a missing endpoint or a failed
 * fetch becomes an error text, while the meaning of the status and body is left to the caller.
 */
#include "vorel/training/trainings_client.hpp"

#include "vorel/json/ascii.hpp"
#include "vorel/json/json.hpp"
#include "vorel/storage/http_transport.hpp"
#include "vorel/storage/http_types.hpp"

namespace vorel::training {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::expected<TrainingsAnswer, std::string>> send_call(
    std::shared_ptr<storage::HttpTransport> transport, TrainingsClientSettings settings, TrainingsCall call) {
  auto base = trainings_service_base(settings.endpoints);
  if (!base)
    co_return std::unexpected(
        storage::ServiceUnavailable{storage::MakerService::Trainings}.text());
  // Both call.part and call.path have to be read before the call is moved into the request below.
  const storage::RequestOptions options = call.part ? settings.part_options : settings.call_options;
  std::string url = trainings_url(*base, call.path);
  storage::HttpRequest request = trainings_http_request(std::move(url), std::move(call));
  auto fetch = storage::fetch_bounded(std::move(transport), options, std::move(request));
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    if (fetched.error().kind == storage::HttpError::Kind::TimedOut)
      co_return std::unexpected(std::string(kTrainingsTimedOutText));
    co_return std::unexpected(storage::display_http_error(fetched.error()));
  }
  co_return trainings_answer_of(*fetched);
}

}  // namespace

std::optional<std::string> trainings_service_base(const storage::EndpointSettings& endpoints) {
  return storage::service_endpoint(endpoints, storage::MakerService::Trainings);
}

// Joins with one slash and encodes nothing, so the path must arrive without a leading slash and
// with its query already encoded.
std::string trainings_url(std::string_view base, std::string_view path) {
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

storage::HttpRequest trainings_http_request(std::string url, TrainingsCall call) {
  storage::HttpRequest request;
  request.url = std::move(url);
  // Anything other than exactly "POST" is sent as GET.
  request.method = call.method == "POST" ? storage::HttpMethod::POST : storage::HttpMethod::GET;
  for (auto& [name, value] : call.headers)
    request.headers.emplace_back(json::ascii_lower(name), std::move(value));
  request.body = std::move(call.body);
  return request;
}

TrainingsAnswer trainings_answer_of(const storage::HttpResponse& response) {
  TrainingsAnswer answer;
  answer.status = response.status;
  auto parsed = json::parse(storage::response_text_lossy(response));
  // A body that is not a JSON object is no error here: answer.body keeps its default and the
  // status still reaches the caller.
  if (parsed && parsed->is_object()) answer.body = std::move(parsed->as_object());
  return answer;
}

TrainingsRequester new_trainings_requester(std::shared_ptr<storage::HttpTransport> transport,
                                           TrainingsClientSettings settings) {
  return [transport = std::move(transport), settings = std::move(settings)](TrainingsCall call) {
    // send_call takes its arguments by value, so each running call owns its own copies and may
    // outlive the requester.
    return send_call(transport, settings, std::move(call));
  };
}

}  // namespace vorel::training
