/*
 * Forwards both durations to the download code's process-wide timing override, replacing the
 * previous values together.
 */
#include "vorel_plugins_test_timing.hpp"

#include "vorel/plugins/download.hpp"

namespace vorel::plugins::testing {

void set_download_timing(std::chrono::milliseconds stall, std::chrono::milliseconds retry_unit) {
  detail::set_download_timing_override(DownloadTiming{stall, retry_unit});
}

}  // namespace vorel::plugins::testing
