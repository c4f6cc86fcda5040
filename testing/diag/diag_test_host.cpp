// The program as built, plus the diagnostics tests' hooks, read here and
// nowhere in the release program: the test CA of the loopback upload
// receiver (VOREL_TEST_CA_FILE), a shorter tick (VOREL_TEST_DIAG_TICK_MS),
// and two verbs:
// "test:logError" [text, count?] logs the text at error level count times,
// "test:throw" [text] throws it from a task.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vorel/host/app.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/storage/diagnostics.hpp"
#include "vorel/storage/http_test_hooks.hpp"
#include "vorel/storage/log.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

std::string read_env_file(const char* name) {
  const char* path = std::getenv(name);
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring&) {
  auto thrown =
      verbs.add("test:throw", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
        std::string message = args.empty() ? "test failure" : vorel::json::js_string_of_value(args[0]);
        throw std::runtime_error(message);
        co_return vorel::server::verb_ok();
      });
  if (!thrown) return thrown;
  return verbs.add("test:logError", [](CallContext, Array args) -> boost::asio::awaitable<VerbResult> {
    std::string text = args.empty() ? "test error" : vorel::json::js_string_of_value(args[0]);
    std::uint64_t count = args.size() > 1 && args[1].kind() == vorel::json::Kind::U64 ? args[1].as_u64() : 1;
    for (std::uint64_t i = 0; i < count; ++i)
      vorel::storage::log_error("vorel_test", "test error line", {{"text", text}, {"n", i}});
    co_return vorel::server::verb_ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (auto ca = read_env_file("VOREL_TEST_CA_FILE"); !ca.empty())
    vorel::storage::testing::add_test_root_certificates(ca);
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs = register_test_verbs;
  options.core_hooks.diag_tweak = [](vorel::storage::DiagServiceOptions& o) {
    if (const char* t = std::getenv("VOREL_TEST_DIAG_TICK_MS"))
      o.tick_period = std::chrono::milliseconds(std::atol(t));
  };
  return vorel::host::process_main(argc, argv, options);
}
