/*
 * Measures the output level of audio bytes through runtime::spawn_blocking and answers with JSON.
 * The public coroutine moves the bytes into the variant that takes the measurement as a parameter.
 * A measurement that throws and one that returns an error both end as a logged warning and an
 * empty JSON object, so only the logged code tells them apart.
 */
#include "vorel/media/output_level.hpp"

#include <exception>

#include "output_level_impl.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::media {

namespace detail {

boost::asio::awaitable<json::Value> measure_output_level_with(runtime::Runtime& rt,
                                                              std::vector<std::uint8_t> bytes,
                                                              LevelMeasure measure) {
  std::expected<OutputLevel, WaveformAnalysisError> result;
  bool task_failed = false;
  try {
    // The lambda borrows bytes and measure by reference. Both are by-value parameters kept in this
    // coroutine's frame, which stays in place while it is suspended here.
    result = co_await runtime::spawn_blocking(
        rt, [&bytes, &measure] { return measure(std::span<const std::uint8_t>(bytes)); });
  } catch (...) {
    task_failed = true;
  }
  if (task_failed) {
    storage::log_warn(kOutputLevelLogTarget, "output level not measured",
                      {{"code", "measure_panicked"}});
    co_return json::Value(json::Object{});
  }
  if (!result) {
    storage::log_warn(kOutputLevelLogTarget, "output level not measured",
                      {{"code", result.error().code}});
    co_return json::Value(json::Object{});
  }
  co_return output_level_json(*result);
}

}  // namespace detail

boost::asio::awaitable<json::Value> measure_output_level(runtime::Runtime& rt,
                                                         std::vector<std::uint8_t> bytes) {
  co_return co_await detail::measure_output_level_with(
      rt, std::move(bytes), [](std::span<const std::uint8_t> b) { return measure_level(b); });
}

}  // namespace vorel::media
