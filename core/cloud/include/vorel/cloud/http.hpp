#pragma once

// The outbound side of text assist: the API bases of the two providers,
// the one send of chat and local-list requests with its deadline, byte cap
// and cancellation, the failure sentences the page shows, and the API key
// rules.
//
// send_cloud_request runs on the caller's task; any number may run at once
// on one shared transport. AssistCancelToken is shared between a generation,
// the running registry and the send; cancel() may come from any thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/cloud/assist_error.hpp"
#include "vorel/json/value.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/storage/http_types.hpp"

namespace vorel::storage {
class HttpTransport;
struct EndpointSettings;
}  // namespace vorel::storage

namespace vorel::cloud {

// A generation's cancellation: once cancelled, stays cancelled.
class AssistCancelToken {
 public:
  void cancel() { flag_.set(true); }
  bool cancelled() const { return flag_.get(); }
  // Completes once cancel() was called (at once when it already was).
  boost::asio::awaitable<void> wait();

 private:
  runtime::Watch<bool> flag_{false};
};

// The API base (an origin without a trailing slash) of each provider; none
// when an override was refused: requests then fail as unreachable unsent.
struct CloudEndpoints {
  std::optional<std::string> openrouter = "https://openrouter.ai";
  std::optional<std::string> imagerouter = "https://api.imagerouter.io";
};

// An override must be an origin: https, or http on 127.0.0.1, [::1] or
// localhost, with no path, query, fragment or user info. Gives the origin
// without a trailing slash.
std::optional<std::string> checked_api_base_override(std::string_view text);
// The defaults, with VOREL_OPENROUTER_BASE and VOREL_IMAGEROUTER_BASE taken
// through env_override (official builds ignore them).
CloudEndpoints cloud_endpoints_from_env(const storage::EndpointSettings& settings);

// The sentence builders of send_cloud_request.
std::string describe_status(std::uint16_t status, std::string_view name, bool local);
std::string describe_unreachable(std::string_view name, bool local);
std::string describe_redirect(std::string_view name);

// The answer of a 2xx status parsed as one JSON value, or a service-kind
// sentence naming `name`, or the cancelled kind. Never follows a redirect.
boost::asio::awaitable<std::expected<json::Value, AssistError>> send_cloud_request(
    std::shared_ptr<storage::HttpTransport> transport, storage::HttpRequest request,
    std::string name, std::chrono::steady_clock::duration timeout, std::uint64_t max_bytes,
    std::shared_ptr<AssistCancelToken> cancel, bool local);

// Trimmed; 1 to 512 UTF-16 units; no NUL, LF or CR. Else "enter a valid API key".
std::expected<std::string, AssistError> validate_api_key(std::string_view text);
// Every occurrence of a non-empty key replaced by "[redacted]".
std::string redact_key(std::string_view text, std::string_view key);

}  // namespace vorel::cloud

namespace vorel::cloud {

// A failure text as a sentence: cut to 180 UTF-16 units, first character
// upper-cased (full mapping), "." appended unless it ends with one.
std::string to_sentence(std::string_view text);

// Milliseconds since the Unix epoch; 0 before it.
using UnixClockFn = std::function<std::int64_t()>;
std::int64_t now_unix_ms();

// Outbound limits; each covers the whole exchange. Tests pass short ones.
struct CloudLimits {
  std::chrono::steady_clock::duration list_timeout = std::chrono::seconds(15);
  std::uint64_t list_max_bytes = 2'000'000;
  std::chrono::steady_clock::duration chat_timeout = std::chrono::seconds(120);
  std::uint64_t chat_max_bytes = 262'144;
  std::chrono::steady_clock::duration local_test_timeout = std::chrono::seconds(10);
  std::uint64_t local_test_max_bytes = 262'144;
};

}  // namespace vorel::cloud
