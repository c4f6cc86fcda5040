// The program as built, with what only the training tests need:
// - "test:training-select-folder [token, folder, trackCount]" records a
//   folder selection under the token, as the folder dialog would;
// - VOREL_TEST_TRAINING_POLL_MS, VOREL_TEST_TRAINING_REQUEST_MS and
//   VOREL_TEST_TRAINING_GRACE_MS shorten the sidecar job poll, the
//   per-request deadline and the cancel grace.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "vorel/host/app.hpp"
#include "vorel/host/training_host.hpp"
#include "vorel/training/service.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

std::optional<long> env_ms(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atol(v);
}

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring& wiring) {
  auto library = wiring.library;
  return verbs.add("test:training-select-folder",
                   [library](CallContext, Array a) -> boost::asio::awaitable<VerbResult> {
                     auto jobs = vorel::host::training_jobs_of(library);
                     if (!jobs || a.size() < 3 || !a[0].is_string() || !a[1].is_string() ||
                         !a[2].is_number())
                       co_return vorel::server::verb_err(std::string("bad selection"));
                     jobs->put_folder_selection(
                         a[0].as_string(),
                         vorel::training::FolderSelection{
                             a[1].as_string(), static_cast<std::uint64_t>(a[2].to_double())});
                     co_return vorel::server::verb_ok();
                   });
}

}  // namespace

int main(int argc, char** argv) {
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs = register_test_verbs;
  options.core_hooks.training_tweak = [](vorel::host::TrainingHostOptions& o) {
    if (auto ms = env_ms("VOREL_TEST_TRAINING_POLL_MS")) o.poll_interval_ms = static_cast<std::uint64_t>(*ms);
    if (auto ms = env_ms("VOREL_TEST_TRAINING_REQUEST_MS"))
      o.sidecar.request_timeout = std::chrono::milliseconds(*ms);
    if (auto ms = env_ms("VOREL_TEST_TRAINING_GRACE_MS")) o.sidecar.cancel_grace = std::chrono::milliseconds(*ms);
  };
  return vorel::host::process_main(argc, argv, options);
}
