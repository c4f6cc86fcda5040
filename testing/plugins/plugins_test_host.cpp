// The program as built, plus the test-only hooks: the test CA of the
// loopback nginx (VOREL_TEST_CA_FILE), the test catalog key
// (VOREL_TEST_CATALOG_KEY_FILE) and shorter download stall limit and retry
// pauses (VOREL_TEST_DOWNLOAD_STALL_MS, VOREL_TEST_DOWNLOAD_RETRY_MS), read
// here and nowhere in the release program.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vorel/host/app.hpp"
#include "vorel/storage/http_test_hooks.hpp"
#include "vorel_plugins_test_timing.hpp"
#include "vorel_trust_test_key.hpp"

namespace {
std::string read_env_file(const char* name) {
  const char* path = std::getenv(name);
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (auto ca = read_env_file("VOREL_TEST_CA_FILE"); !ca.empty())
    vorel::storage::testing::add_test_root_certificates(ca);
  if (auto key = read_env_file("VOREL_TEST_CATALOG_KEY_FILE"); !key.empty())
    vorel::trust::testing::set_test_catalog_public_key(key);
  const char* stall = std::getenv("VOREL_TEST_DOWNLOAD_STALL_MS");
  const char* retry = std::getenv("VOREL_TEST_DOWNLOAD_RETRY_MS");
  if (stall && retry)
    vorel::plugins::testing::set_download_timing(std::chrono::milliseconds(std::atol(stall)),
                                                 std::chrono::milliseconds(std::atol(retry)));
  vorel::host::AppOptions options;
  return vorel::host::process_main(argc, argv, options);
}
