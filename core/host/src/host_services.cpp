#include "vorel/host/host_services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace {
constexpr std::string_view kHostServicesLogTarget = "vorel_core::host::services";

void log_failure(std::string_view message, const std::string& error) {
  storage::log_error(kHostServicesLogTarget, message, {{"error", error}});
}

// Tells the host stop that the task ended, however it ends.
struct EndedSignal {
  HostProcessContext& process;
  ~EndedSignal() {
    {
      std::lock_guard lk(process.services_mutex);
      process.services_running = false;
      process.services_step = {};
    }
    process.services_ended.notify_all();
  }
};
}  // namespace

void mark_host_services_running(CoreHost& host) {
  std::lock_guard lk(host.process->services_mutex);
  host.process->services_running = true;
}

boost::asio::awaitable<void> host_services_task(std::shared_ptr<CoreHost> host) {
  EndedSignal ended{*host->process};
  auto stopping = [&host] { return host->process->stopping.load(); };
  auto& steps = host->steps;
  auto at_step = [&host](std::string_view name) {
    std::lock_guard lk(host->process->services_mutex);
    host->process->services_step = name;
  };
  if (host->options.sibling_link_configured && steps.start_sibling_link) {
    // The registration lies in a folder other programs write too: whatever
    // it meets there, the services after it start without waiting for it.
    {
      std::lock_guard lk(host->process->services_mutex);
      host->process->sibling_link_starting = true;
    }
    // The executor is awaited in a statement of its own: g++ 12 destroys
    // the temporaries of a full expression that holds a co_await twice.
    auto executor = co_await boost::asio::this_coro::executor;
    auto process = host->process;
    boost::asio::co_spawn(
        executor, steps.start_sibling_link(),
        [process](std::exception_ptr e, std::expected<void, std::string> r) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              r = std::unexpected(std::string(ex.what()));
            } catch (...) {
              r = std::unexpected(std::string("unknown failure"));
            }
          }
          if (!r) log_failure("taqen sibling link did not start", r.error());
          {
            std::lock_guard lk(process->services_mutex);
            process->sibling_link_starting = false;
          }
          process->services_ended.notify_all();
        });
  }
  if (stopping()) co_return;
  if (steps.start_installed_sidecars) {
    at_step(kStepInstalledSidecars);
    auto r = co_await steps.start_installed_sidecars();
    if (!r) log_failure("installed sidecar startup failed", r.error());
  }
  if (stopping()) co_return;
  host->boot_gate->set(true);
  co_await host->boot_gate->wait_until([](bool open) { return open; });
  if (stopping()) co_return;
  if (steps.start_generation_queue) {
    at_step(kStepGenerationQueue);
    auto r = co_await steps.start_generation_queue();
    // The queue's own verbs answer its failure (a later call tries the start
    // again); the services after it do not depend on it and start anyway.
    if (!r) log_failure("core startup initialization failed", r.error());
  }
  if (stopping()) co_return;
  if (host->training_service_set && steps.resume_training_uploads) {
    at_step(kStepTrainingUploads);
    (void)co_await steps.resume_training_uploads();
  }
  if (stopping()) co_return;
  if (!host->processor_cell_set && steps.start_processor_host) {
    at_step(kStepProcessorHost);
    auto r = co_await steps.start_processor_host();
    if (!r) log_failure("processor host initialization failed", r.error());
  }
  if (stopping() || host->stem_cell_set || !steps.start_stem_host) co_return;
  at_step(kStepStemHost);
  (void)co_await steps.start_stem_host();
}

}  // namespace vorel::host
