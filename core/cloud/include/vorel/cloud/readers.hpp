#pragma once

// The verb argument readers: one JSON value each, compared exactly (no
// trimming, case as written); a failure is the request kind with the text
// every verb shares. Pure.

#include <expected>
#include <string>

#include "vorel/cloud/assist_error.hpp"
#include "vorel/contract/text_assist.hpp"
#include "vorel/json/value.hpp"

namespace vorel::cloud {

std::expected<contract::AssistTask, AssistError> parse_assist_task_argument(const json::Value& v);
std::expected<contract::TextProviderId, AssistError> parse_text_provider_argument(const json::Value& v);
std::expected<contract::CloudTask, AssistError> parse_cloud_task_argument(const json::Value& v);
std::expected<contract::CloudProviderId, AssistError> parse_cloud_provider_argument(const json::Value& v);
std::expected<std::string, AssistError> parse_api_key_argument(const json::Value& v);
std::expected<bool, AssistError> parse_enabled_argument(const json::Value& v);
std::expected<std::string, AssistError> parse_model_selection_argument(const json::Value& v);
std::expected<contract::LocalHost, AssistError> parse_local_host_argument(const json::Value& v);
// A JSON number with no fraction from 1 to 65535 (11434.0 passes).
std::expected<std::uint16_t, AssistError> parse_local_port_argument(const json::Value& v);

}  // namespace vorel::cloud
