#pragma once

// The Core's start inside the desktop process: the start configuration, the
// start-up sequence, and what a started Core leaves behind.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/host/core_host.hpp"
#include "vorel/host/crash.hpp"
#include "vorel/host/handshake.hpp"
#include "vorel/host/identity.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/node_runtime.hpp"
#include "vorel/host/processor_host.hpp"
#include "vorel/host/sibling_link.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/server.hpp"
#include "vorel/server/verb_registry.hpp"
#include "vorel/storage/data_dir.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::engine_api {
class EngineProvider;
}

namespace vorel::engine_v2 {
struct DriverOptions;
}
namespace vorel::storage {
class SecretStore;
class DiagnosticsService;
struct DiagServiceOptions;
}

namespace vorel::stems {
struct StemServiceOptions;
}

namespace vorel::host {

class ProofRunner;
}  // namespace vorel::host
namespace vorel::adapters {
struct CompatibilityProofOptions;
}  // namespace vorel::adapters
namespace vorel::host {

struct CoreStartConfig {
  std::filesystem::path data_dir;  // created by the shell, locked
  std::string token;               // 64 lower-case hex digits
  std::string app_name;
  std::string app_version;
  NodeRuntimeLookup node_runtime;
  // None: no sibling link, no run advert, no external analysis store. The
  // program always gives one (core_start_config).
  std::optional<SiblingLinkConfig> sibling_link{};
  // The desktop's secret store, installed by the program
  // (core_options_with_secret_store); none: "no secret store was injected".
  std::shared_ptr<storage::SecretStore> secret_store{};
};

// The options with `store` installed (one installed before is released).
CoreStartConfig core_options_with_secret_store(CoreStartConfig config,
                                               std::shared_ptr<storage::SecretStore> store);

// Copies the package name and version and runs the Node runtime lookup over
// the resource folder (absent: the lookup answers its error text).
CoreStartConfig core_start_config(std::filesystem::path data_dir, std::string token,
                                  std::optional<std::filesystem::path> resource_dir);

// The channel wiring state that every verb handler shares.
struct Wiring {
  CoreIdentity identity;
  LibraryWiring library;
  std::shared_ptr<CoreHost> host;
  std::shared_ptr<server::VerbRegistry> registry;
  server::EventBus events;
  std::shared_ptr<CrashRecorder> diagnostics;
  // The diagnostics service the crash recorder and the diag verbs use.
  std::shared_ptr<storage::DiagnosticsService> diag_service;
  // The Core's gesture ledger and channels, through which the desktop
  // shell runs gestures in the process (channels: null until wired).
  std::shared_ptr<server::GestureLedger> gesture_ledger = std::make_shared<server::GestureLedger>();
  std::shared_ptr<server::GestureChannels> gesture_channels;
  // What Vorel handed to sibling applications (used with a sibling link).
  std::shared_ptr<SiblingHandoffs> handoffs = std::make_shared<SiblingHandoffs>();
  // The data folder configuration: the start folder, VOREL_DATA_DIR read
  // once when the wiring was built.
  storage::DataDirConfig data_dir;
  // Every verb the start-up registered, in registration order.
  std::vector<std::string> registered_verbs;
  // The runtime the Core runs on (for verbs a test harness adds).
  runtime::Runtime* rt = nullptr;
};

// The LAN pairing server and its verbs, when LAN pairing started.
struct LanPairingHandle {
  std::shared_ptr<server::VerbRegistry> registry;
  std::function<void()> stop_server;      // raises its stop signal, waits for the serve task
  std::function<void()> abort_forwarder;  // the pairing notice forwarder
};

struct StartedCore {
  std::shared_ptr<Wiring> wiring;
  std::unique_ptr<server::CoreServerHandle> server;
  std::shared_ptr<CoreHost> host;
  std::optional<LanPairingHandle> lan;
};

// {url: "http://<bound address>", token, no error}
CoreHandshake core_handshake_ok(const StartedCore& started);

// Registers extra verbs after the fixed verb groups (a test harness uses
// it); a refusal aborts the start with the registry's text.
using RegisterVerbs =
    std::function<std::expected<void, std::string>(VerbRegistrar&, const Wiring&)>;

struct TrainingHostOptions;

struct CoreStartHooks {
  RegisterVerbs extra_verbs;
  // The engine side the generation queue uses; empty: the provider of a
  // profile without engines.
  std::function<std::shared_ptr<engine_api::EngineProvider>()> engine_provider;
  // The processor scheduler's timings (test harnesses shorten them).
  ProcessorHostOptions processors;
  // Asks the user whether a sibling may pair; empty: nobody can answer, so
  // every request runs out unanswered.
  std::function<std::shared_ptr<server::PairPrompt>()> pair_prompt;
  // Test-only: adjusts the stem service the host services task builds.
  std::function<void(stems::StemServiceOptions&)> stem_service_tweak;
  // Test-only: adjusts the engine-v2 drivers' settings (a test build injects
  // the job client's clock).
  std::function<void(engine_v2::DriverOptions&)> engine_driver_tweak;
  // Test-only: the shell routes' secret (64 hex digits); the routes are
  // mounted only with it. The program never sets it.
  std::optional<std::string> shell_routes_secret;
  // Test-only: a scripted proof runner for the compatibility-proof slot.
  std::function<std::shared_ptr<ProofRunner>()> proof_runner;
  // Test-only: the clock, coin and help time limit of the real proof run.
  std::function<void(adapters::CompatibilityProofOptions&)> proof_tweak;
  // Test-only: shortens the diagnostics tick and the capture follow-up spacing.
  std::function<void(storage::DiagServiceOptions&)> diag_tweak;
  // Test-only: shortens the training runs' poll interval and sidecar limits.
  std::function<void(TrainingHostOptions&)> training_tweak;
};

// Server settings for the desktop: loopback, any port, 8 MiB bodies, the
// given token.
server::CoreServerConfig core_server_settings(const std::string& token);

// The start-up sequence. `reserved_listener` is a bound, blocking loopback
// socket (or -1); from the call on it is owned here: handed to the server or
// closed. Blocks its thread until the Core serves or the start failed; must
// not run on a thread of `rt`.
std::expected<StartedCore, std::string> core_host_start(runtime::Runtime& rt,
                                                        CoreStartConfig config,
                                                        int reserved_listener,
                                                        const CoreStartHooks& hooks = {});

// The log sink alone: the Core's log layer over main.log in the data
// folder, installed as the process-wide subscriber (once per process; a
// second installation is an error), with the run's token blanked from
// every line.
std::expected<void, std::string> install_core_log_sink(const CoreStartConfig& config);

// Every step after the log sink.
std::expected<StartedCore, std::string> core_host_start_services(runtime::Runtime& rt,
                                                                 CoreStartConfig config,
                                                                 int reserved_listener,
                                                                 const CoreStartHooks& hooks = {});

// The text with every occurrence of the token replaced by "<redacted>".
std::string redact_token(std::string text, const std::string& token);

}  // namespace vorel::host
