// The program as built, with the analysis deadline of sidecar jobs taken
// from VOREL_TEST_ANALYSIS_DEADLINE_MS (milliseconds) for the fault tests.
// Only this test build reads it.

#include <cstdlib>

#include "vorel/host/app.hpp"

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  if (const char* ms = std::getenv("VOREL_TEST_ANALYSIS_DEADLINE_MS"))
    options.core_hooks.processors.timings.job_deadline_ms = std::atoll(ms);
  return vorel::host::process_main(argc, argv, options);
}
