#pragma once

// The Core's engine host: the one object through which the engine registry
// and the engine-v2 drivers reach the plugin folder, the sidecar supervisor
// and the track library (`EngineHost`, the engine-v2 host operations and the
// driver source), the registry built over it with "engine-defaults.json" in
// the data folder, and the engine verbs.
//
// Threading: every operation may be called from any task; the host keeps no
// state of its own beyond its signed-descriptor cache (locked inside).
// Lifetime: shared by the registry, its drivers and the verb handlers, for
// the Core's life.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vorel::runtime {
class Runtime;
}
namespace vorel::library {
struct LibraryService;
}
namespace vorel::engine {
class EngineRegistry;
}
namespace vorel::engine_v2 {
struct DriverOptions;
}

namespace vorel::host {

class SidecarHost;
class QueueHost;
class VerbRegistrar;

// The registry over the installed plugins of `sidecars`' store, the
// library service and "<data_dir>/engine-defaults.json". `driver_options`
// replaces the drivers' settings (tests inject a clock).
std::shared_ptr<engine::EngineRegistry> build_engine_registry(
    runtime::Runtime& rt, const std::filesystem::path& data_dir, std::shared_ptr<SidecarHost> sidecars,
    std::shared_ptr<library::LibraryService> library, const engine_v2::DriverOptions* driver_options = nullptr);

// engine:info, engine:list, engine:select, engine:retry-gpu,
// perf:restartEngine, engine:actions-probe, engine:actions-evidence, in
// that order; stops at the first refusal.
std::expected<void, std::string> register_engine_channels(VerbRegistrar& verbs,
                                                          std::shared_ptr<engine::EngineRegistry> registry,
                                                          std::shared_ptr<SidecarHost> sidecars,
                                                          std::shared_ptr<QueueHost> queue,
                                                          std::filesystem::path data_dir);

}  // namespace vorel::host
