#pragma once

// For tests only: replace the stall limit and the retry pause unit of plugin
// asset downloads for the rest of the process, so a system test can meet a
// stalled peer or a server restart without waiting the production times.
// Linked into test programs only.

#include <chrono>

namespace vorel::plugins::testing {

void set_download_timing(std::chrono::milliseconds stall, std::chrono::milliseconds retry_unit);

}  // namespace vorel::plugins::testing
