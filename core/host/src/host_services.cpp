#include "vorel/host/host_services.hpp"

#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace {
constexpr std::string_view kTarget = "vorel_core::host::services";

void log_failure(std::string_view message, const std::string& error) {
  storage::log_error(kTarget, message, {{"error", error}});
}
}  // namespace

boost::asio::awaitable<void> host_services_task(std::shared_ptr<CoreHost> host) {
  auto& steps = host->steps;
  if (host->options.sibling_link_configured && steps.start_sibling_link) {
    auto r = co_await steps.start_sibling_link();
    if (!r) log_failure("taqen sibling link did not start", r.error());
  }
  if (steps.start_installed_sidecars) {
    auto r = co_await steps.start_installed_sidecars();
    if (!r) log_failure("installed sidecar startup failed", r.error());
  }
  host->boot_gate->set(true);
  co_await host->boot_gate->wait_until([](bool open) { return open; });
  if (steps.start_generation_queue) {
    auto r = co_await steps.start_generation_queue();
    if (!r) {
      log_failure("core startup initialization failed", r.error());
      co_return;
    }
  }
  if (host->training_service_set && steps.resume_training_uploads)
    (void)co_await steps.resume_training_uploads();
  if (!host->processor_cell_set && steps.start_processor_host) {
    auto r = co_await steps.start_processor_host();
    if (!r) log_failure("processor host initialization failed", r.error());
  }
  if (host->stem_cell_set || !steps.start_stem_host) co_return;
  (void)co_await steps.start_stem_host();
}

}  // namespace vorel::host
