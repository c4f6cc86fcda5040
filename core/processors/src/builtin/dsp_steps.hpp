#pragma once

// The last steps of the two detectors, apart so that tests can feed them
// scores and chroma vectors that no short audio would give exactly.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vorel/processor_api/values.hpp"

namespace vorel::processors::detail {

// Peaks of `score` (indexed by lag) between min_lag + 1 and max_lag - 1,
// ranked, refined; `p` is frames per minute.
std::expected<processor_api::BpmDetectionValueV1, std::string> tempo_from_scores(
    const std::vector<double>& score, std::size_t min_lag, std::size_t max_lag, double p);

// The best of the 24 keys for a chroma vector, with three alternatives.
processor_api::KeyDetectionValueV1 key_from_chroma(std::span<const double, 12> chroma);

}  // namespace vorel::processors::detail
