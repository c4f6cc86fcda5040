#pragma once

// measure_output_level with the measurement passed in, so that a
// measurement that throws can be exercised.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/media/level/level.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::media::detail {

inline constexpr std::string_view kOutputLevelLogTarget = "vorel::library::output_level";

using LevelMeasure =
    std::function<std::expected<OutputLevel, WaveformAnalysisError>(std::span<const std::uint8_t>)>;

boost::asio::awaitable<json::Value> measure_output_level_with(runtime::Runtime& rt,
                                                              std::vector<std::uint8_t> bytes,
                                                              LevelMeasure measure);

}  // namespace vorel::media::detail
