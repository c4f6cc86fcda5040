// The program as built, with the analysis deadline of sidecar jobs taken
// from VOREL_TEST_ANALYSIS_DEADLINE_MS (milliseconds) for the fault tests.
// Only this test build reads it. With VOREL_TEST_TAKE_MS set, the test
// engine provider runs takes (each ends "done" after that many
// milliseconds), so a pending take can hold analysis back.

#include <cstdlib>

#include "vorel/host/app.hpp"
#include "vorel/test_support/test_engine_provider.hpp"

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  if (const char* ms = std::getenv("VOREL_TEST_ANALYSIS_DEADLINE_MS"))
    options.core_hooks.processors.timings.job_deadline_ms = std::atoll(ms);
  if (const char* take = std::getenv("VOREL_TEST_TAKE_MS")) {
    const int take_ms = std::atoi(take);
    options.core_hooks.engine_provider = [take_ms] {
      auto provider = std::make_shared<vorel::test_support::TestEngineProvider>();
      provider->switches().take_ms = take_ms;
      return provider;
    };
  }
  return vorel::host::process_main(argc, argv, options);
}
