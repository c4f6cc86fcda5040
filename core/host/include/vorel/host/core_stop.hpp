#pragma once

// The Core's stop at exit: three exit steps, each bounded, each taking its
// part of the started Core out of its slot.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "vorel/host/core_start.hpp"
#include "vorel/host/shell_config.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

struct CoreSlots {
  std::mutex lan_mutex;
  std::optional<LanPairingHandle> lan;

  struct CorePart {
    std::shared_ptr<CoreHost> host;
    std::unique_ptr<server::CoreServerHandle> server;
  };
  std::mutex core_mutex;
  std::optional<CorePart> core;
  // The host after the exit steps. It goes with the slots, not at the end of
  // the steps: the programs end the process right after them, while runtime
  // threads may still be finishing handlers that point into the host.
  std::shared_ptr<CoreHost> stopped_host;

  std::mutex wiring_mutex;
  std::shared_ptr<Wiring> wiring;
};

// Moves the parts in: the server with the host handles, the LAN part, the wiring.
void fill_core_slots(CoreSlots& slots, StartedCore started);

// Removes the six pair verbs, aborts the notice forwarder, stops the LAN server.
void core_host_pair(LanPairingHandle lan);

// The host stop. Saves the documents first (generation queue), then stops
// sidecars and analyses, then ends every child process group still running
// (SIGTERM, then SIGKILL) so that nothing outlives the exit step's limit,
// then takes the sibling link down. Never fails toward its caller.
void core_host_stop(runtime::Runtime& rt, CoreHost& host,
                    std::chrono::steady_clock::time_point step_start);

// Stops the server and waits for its connections; a failed server is
// reported as one "vorel: core shutdown: <text>" line on standard error.
void core_host_stop_server(std::unique_ptr<server::CoreServerHandle> server);

// "lan.shutdown", "runtime.shutdown", "core.shutdown", each within 5 s, each
// followed by its "done" line when it finished in time. Runs its steps at
// most once however often it is called. True when every step it ran ended
// within its limit (also when there was nothing left to run).
bool shutdown_sequence(const ShellConfig& config, CoreSlots& slots, runtime::Runtime& rt);

}  // namespace vorel::host
