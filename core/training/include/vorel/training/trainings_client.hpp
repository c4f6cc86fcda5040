#pragma once

// The client of the maker's community trainings service: resolves the
// service's base address (the endpoint settings: the override in unofficial
// builds, the official address in official ones), joins base and path,
// sends one request through the storage HTTP transport with the
// "trainings-service" options (the strict client: redirects refused, 15 s
// for the whole call, an answer of at most 4 MiB) and hands back the status
// and the answer body when it is a JSON object. Judging the answer is the
// caller's business: an error status is not a failure here.
//
// Threading: the requester holds no mutable state; any number of calls may
// be in flight at once from any runtime task. It shares the transport.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorel/json/value.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/request.hpp"

namespace vorel::storage {
class HttpTransport;
struct HttpResponse;
}  // namespace vorel::storage

namespace vorel::training {

inline constexpr std::string_view kTrainingsTimedOutText = "the trainings service timed out";

// One call to the trainings service, its path relative to the service's
// base with the query values already encoded.
struct TrainingsCall {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // sent lower-cased, in order
  std::optional<std::string> body;
  // A part: bounded by the stall limit and 15 minutes instead of 15 s.
  bool part = false;
};

struct TrainingsAnswer {
  std::uint16_t status = 0;
  json::Object body;  // the answer when it is a JSON object, else empty
};

// The trainings client as its callers see it: the answer, or the failure's
// text ("the trainings service timed out", the transport's text, or the
// no-address text).
using TrainingsRequester =
    std::function<boost::asio::awaitable<std::expected<TrainingsAnswer, std::string>>(TrainingsCall)>;

struct TrainingsClientSettings {
  storage::EndpointSettings endpoints;
  // The options of an ordinary call and of a part; tests shorten them.
  storage::RequestOptions call_options = storage::presets::trainings_service();
  storage::RequestOptions part_options = storage::presets::trainings_part();
};

// The base address, or none when this build has no trainings service.
std::optional<std::string> trainings_service_base(const storage::EndpointSettings& endpoints);
// Base, "/", path, joined as they are (neither trimmed nor encoded).
std::string trainings_url(std::string_view base, std::string_view path);
// The outgoing request: header names lower-cased, order and values kept.
storage::HttpRequest trainings_http_request(std::string url, TrainingsCall call);
// Status and body; a body that is not a JSON object (after the lossy UTF-8
// decoding, a leading byte-order mark dropped) becomes an empty object.
TrainingsAnswer trainings_answer_of(const storage::HttpResponse& response);

TrainingsRequester new_trainings_requester(std::shared_ptr<storage::HttpTransport> transport,
                                           TrainingsClientSettings settings);

}  // namespace vorel::training
