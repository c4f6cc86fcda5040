/*
 * Builds the shared CoreHost from its options and event bus, sweeping engine staging in the data
 * folder before the host is returned.
 */
#include "vorel/host/core_host.hpp"

#include "vorel/host/engine_staging.hpp"

namespace vorel::host {

std::string fmt_engine_host_build_error(std::string_view error) {
  return "the engine host could not be built: " + std::string(error);
}

void attach_events(CoreHost& host, server::EventBus events) {
  // The first bus stays; a later call changes nothing.
  if (!host.events) host.events = std::move(events);
}

std::expected<std::shared_ptr<CoreHost>, std::string> build_core_host(HostOptions options,
                                                                      server::EventBus events) {
  auto host = std::make_shared<CoreHost>();
  // Copied before the move below empties options.
  host->process->secret_store = options.secret_store;
  host->options = std::move(options);
  sweep_engine_staging(host->options.data_dir);
  attach_events(*host, std::move(events));
  return host;
}

}  // namespace vorel::host
