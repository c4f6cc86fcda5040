/*
 * Checks single JSON arguments and turns them into typed values, or into a request error whose
 * text suits the argument. Values from a named set go through read_text with the contract's own
 * lookup, while keys, switches, model ids and ports have their type and range tested here. No
 * state is kept between calls.
 */
#include "vorel/cloud/readers.hpp"

#include <cmath>

#include "vorel/json/ecma.hpp"

namespace vorel::cloud {

namespace {

// A value that is not a string and a string the lookup does not know fall through to the same
// failure text, so a caller cannot tell the two apart.
template <class T, class F>
std::expected<T, AssistError> read_text(const json::Value& v, F from_text, const char* failure) {
  if (v.is_string())
    if (auto value = from_text(v.as_string())) return *value;
  return std::unexpected(AssistError::request(failure));
}

}  // namespace

std::expected<contract::AssistTask, AssistError> parse_assist_task_argument(const json::Value& v) {
  return read_text<contract::AssistTask>(v, contract::assist_task_from_text, "invalid assistance task");
}

std::expected<contract::TextProviderId, AssistError> parse_text_provider_argument(const json::Value& v) {
  return read_text<contract::TextProviderId>(v, contract::text_provider_from_text,
                                             "invalid text provider");
}

std::expected<contract::CloudTask, AssistError> parse_cloud_task_argument(const json::Value& v) {
  return read_text<contract::CloudTask>(v, contract::cloud_task_from_text, "invalid cloud task");
}

std::expected<contract::CloudProviderId, AssistError> parse_cloud_provider_argument(const json::Value& v) {
  return read_text<contract::CloudProviderId>(v, contract::cloud_provider_from_text,
                                              "invalid cloud provider");
}

// Judges the type alone; the text goes back to the caller unchanged.
std::expected<std::string, AssistError> parse_api_key_argument(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(AssistError::request("enter a valid API key"));
  return v.as_string();
}

std::expected<bool, AssistError> parse_enabled_argument(const json::Value& v) {
  if (!v.is_bool()) return std::unexpected(AssistError::request("invalid enabled value"));
  return v.as_bool();
}

std::expected<std::string, AssistError> parse_model_selection_argument(const json::Value& v) {
  // The type test comes first so that as_string is reached for strings alone. Length counts UTF-16
  // units, and a longer text is refused, not cut.
  if (!v.is_string() || json::js_string_length(v.as_string()) > 180)
    return std::unexpected(AssistError::request("invalid model selection"));
  return v.as_string();
}

std::expected<contract::LocalHost, AssistError> parse_local_host_argument(const json::Value& v) {
  return read_text<contract::LocalHost>(v, contract::local_host_from_text,
                                        "the local model address must be on this computer");
}

std::expected<std::uint16_t, AssistError> parse_local_port_argument(const json::Value& v) {
  if (v.is_number()) {
    const double d = v.to_double();
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. 8080 passes, 8080.5 fails the trunc test, 0 and 65536 fail the range, and NaN
    // fails the first comparison.
    if (d >= 1 && d <= 65535 && d == std::trunc(d)) return static_cast<std::uint16_t>(d);
  }
  return std::unexpected(AssistError::request("enter a port from 1 to 65535"));
}

}  // namespace vorel::cloud
