#pragma once

// The strict check every processor's results pass before anything is kept:
// the JSON of a reply's `results` member becomes typed values, or the full
// list of problems, each message starting with the JSON path it concerns
// ("results[0].value.bpm: ..."). Every problem is reported, in a fixed order.
//
// Pure function; any thread.

#include <expected>
#include <string>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/processor_api/values.hpp"

namespace vorel::processor_api {

inline constexpr std::size_t kMaxAnalysisResults = 2;
inline constexpr std::size_t kMaxAlternatives = 8;

// `results` is the member's value; pass null for an absent member.
std::expected<std::vector<ProcessorResultValue>, std::vector<std::string>>
validate_processor_results(const json::Value& results);

// Joins problem messages with "; ".
std::string join_problems(const std::vector<std::string>& problems);

}  // namespace vorel::processor_api
