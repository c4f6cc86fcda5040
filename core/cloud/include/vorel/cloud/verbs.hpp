#pragma once

// The sixteen verb bodies of the cloud providers, the local model endpoint
// and text assist: each reads its positional arguments, runs the service and
// answers the JSON data or the failure's text. Without services (the HTTP
// client could not be built) every cloud-providers and local-model verb
// answers "the HTTP client could not be initialised" before reading its
// arguments; the text-assist verbs read and check their first argument first.
//
// Threading: each call runs as its own task on the Core's runtime.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"

namespace vorel::cloud {

class CloudHost;
class LocalModelService;
class TextAssistService;

struct CloudServices {
  std::shared_ptr<CloudHost> host;
  std::shared_ptr<LocalModelService> local;
  std::shared_ptr<TextAssistService> assist;
};

// In registration order.
inline constexpr std::array<std::string_view, 16> kCloudVerbNames = {
    "cloud-providers:snapshot",   "cloud-providers:save-key",
    "cloud-providers:remove-key", "cloud-providers:test",
    "cloud-providers:refresh-models", "cloud-providers:set-enabled",
    "cloud-providers:acknowledge-consent", "cloud-providers:set-task",
    "cloud-providers:set-default", "local-model:snapshot",
    "local-model:configure",      "local-model:set-enabled",
    "local-model:test",           "text-assist:options",
    "text-assist:generate",       "text-assist:cancel"};

using CloudVerbResult = std::expected<json::Value, std::string>;

// `services` null: no HTTP client. `verb` is one of kCloudVerbNames.
boost::asio::awaitable<CloudVerbResult> call_cloud_verb(std::string_view verb,
                                                        std::shared_ptr<const CloudServices> services,
                                                        json::Array args);

}  // namespace vorel::cloud
