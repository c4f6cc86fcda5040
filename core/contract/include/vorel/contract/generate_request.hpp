#pragma once

// The request of one take (prompt, lyrics, length, seed, engine profile and
// settings) and its JSON mapping. Reading follows the rules of the config
// (generate_config.hpp): first failure wins, no partial record, keys the
// record does not name kept in `extra` and written back after the named
// fields. Required fields are tested in the order prompt, durationSec,
// preset once every key was read.
//
// Plain values: no identity, no threads, copy freely.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vorel/contract/generate_config.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"

namespace vorel::contract {

struct GenerateRequest {
  std::string prompt;
  std::optional<std::string> lyrics;
  double duration_sec = 0;
  std::optional<std::uint32_t> seed;
  std::string preset;  // the id of an engine profile
  std::optional<GenerateConfig> config;
  json::Object extra;
};

std::expected<GenerateRequest, json::Error> read_generate_request(const json::Value& v);
json::Value write_generate_request(const GenerateRequest& r);

}  // namespace vorel::contract
