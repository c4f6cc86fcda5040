// The program as built, with what only the training tests need:
// - "test:training-scan [folder]" runs the Core's half of the folder scan
//   gesture on a folder, as the shell's folder dialog would after a pick;
// - VOREL_TEST_TRAINING_POLL_MS, VOREL_TEST_TRAINING_REQUEST_MS and
//   VOREL_TEST_TRAINING_GRACE_MS shorten the sidecar job poll, the
//   per-request deadline and the cancel grace;
// - VOREL_TEST_TRAININGS_TIMEOUT_MS shortens the trainings service's 15 s;
// - while the file VOREL_TEST_TRAINING_FULL_DISK names exists, every save of
//   jobs.json fails as on a full disk.

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vorel/host/app.hpp"
#include "vorel/host/training_host.hpp"
#include "vorel/training/job_store.hpp"

namespace {

using vorel::json::Array;
using vorel::server::CallContext;
using vorel::server::VerbResult;

std::optional<long> env_ms(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atol(v);
}

class FullDiskSwitch final : public vorel::training::TrainingFiles {
 public:
  explicit FullDiskSwitch(std::filesystem::path flag) : flag_(std::move(flag)) {}
  std::expected<void, vorel::storage::IoError> write_atomic(const std::filesystem::path& target,
                                                            std::string_view bytes) override {
    std::error_code ec;
    if (std::filesystem::exists(flag_, ec)) return std::unexpected(vorel::storage::io_error_from_errno(ENOSPC));
    return real_->write_atomic(target, bytes);
  }

 private:
  std::filesystem::path flag_;
  std::shared_ptr<vorel::training::TrainingFiles> real_ = vorel::training::real_training_files();
};

std::expected<void, std::string> register_test_verbs(vorel::host::VerbRegistrar& verbs,
                                                     const vorel::host::Wiring& wiring) {
  auto library = wiring.library;
  return verbs.add("test:training-scan", [library](CallContext, Array a) -> boost::asio::awaitable<VerbResult> {
    std::string folder = !a.empty() && a[0].is_string() ? a[0].as_string() : std::string();
    auto scan = vorel::host::scan_training_folder(library, std::move(folder));
    auto scanned = co_await std::move(scan);
    if (!scanned) co_return vorel::server::verb_err(std::move(scanned.error()));
    co_return vorel::server::verb_ok(std::move(*scanned));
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
    if (auto ms = env_ms("VOREL_TEST_TRAININGS_TIMEOUT_MS"))
      o.trainings.call_options.timeout = vorel::storage::HttpTimeout::total(std::chrono::milliseconds(*ms));
    if (const char* flag = std::getenv("VOREL_TEST_TRAINING_FULL_DISK"); flag != nullptr && *flag != '\0')
      o.files = std::make_shared<FullDiskSwitch>(flag);
  };
  return vorel::host::process_main(argc, argv, options);
}
