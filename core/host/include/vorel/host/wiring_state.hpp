#pragma once

// The channel wiring state: what the verb groups are registered with
// (`CoreHandles`), the accessors through which handlers reach the optional
// library-side services, refusing with a complete reply envelope, a shell
// session over the Core's gesture ledger, and the computer's display name.
//
// Threading: CoreHandles is read-only once assembled and copied per group;
// the accessors read set-once slots without locks, from any thread.
// Lifetime: the start-up assembles CoreHandles once; register_all_channels
// consumes it, and each group keeps shared references to what it binds.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorel/host/identity.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/reply.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/gesture_ledger.hpp"
#include "vorel/server/shell_routes.hpp"
#include "vorel/storage/data_dir.hpp"

namespace vorel::storage {
class DiagnosticsService;
}
namespace vorel::runtime {
class Runtime;
}
namespace vorel::engine {
class EngineRegistry;
}
namespace vorel::processors {
class ProcessorHost;
}

namespace vorel::host {

struct CoreHost;
class PluginHost;

// The record every verb group is registered with.
struct CoreHandles {
  runtime::Runtime* rt = nullptr;
  // The folder the Core was started with: "storage-location.json",
  // "engine-defaults.json", "renderer-prefs.json" and the diagnostics files
  // live here whatever data folder is in use.
  std::filesystem::path default_data_dir;
  CoreIdentity identity;
  server::EventBus events;
  // The Core host: hardware prober, sidecar host, generation queue and
  // sidecar coordinator. The engine group exists when it has a queue, a
  // coordinator and a sidecar host.
  std::shared_ptr<CoreHost> host;
  // The engine registry; null when the queue runs on another provider (test
  // harnesses): the engine verbs are then not registered.
  std::shared_ptr<engine::EngineRegistry> engine;
  // `library.library` null: no library side.
  LibraryWiring library;
  // The data folder configuration, VOREL_DATA_DIR read once at assembly.
  storage::DataDirConfig data_dir;
  // Plugin store, install queue and lifecycle; null in harnesses without
  // plugins: the plugin verbs are then not registered.
  std::shared_ptr<PluginHost> plugins;
  // The diagnostics service; null: the diagnostics verbs take the folder form.
  std::shared_ptr<storage::DiagnosticsService> diagnostics;
};

// True when the host carries the generation queue, the coordinator and the
// sidecar host (the queue, resource-state and engine verbs need them).
bool has_engine_group(const CoreHandles& core);

// The library side, or {ok:false, error:"the library is not wired in this
// Core", code:"not_ported"}.
std::expected<const LibraryWiring*, IpcReply> require_library(const LibraryWiring& library);
// Each runs require_library first, then refuses an unset slot with
// {ok:false, error:"<service> is not initialized"} (no code).
std::expected<std::shared_ptr<TrackStemWork>, IpcReply> require_stems(const LibraryWiring& library);
std::expected<std::shared_ptr<processors::ProcessorHost>, IpcReply> require_processor_host(
    const LibraryWiring& library);
std::expected<std::shared_ptr<TrainingService>, IpcReply> require_training(
    const LibraryWiring& library);
std::expected<std::shared_ptr<CompatibilityProofService>, IpcReply> require_compatibility_proofs(
    const LibraryWiring& library);

// The error text of a refusal envelope, for handlers answering through the
// registry (where no code travels).
std::string refusal_text(const IpcReply& refusal);

// A shell session: the ledger reset with the kinds the shell can perform
// (duplicates collapse, pending tickets dropped) and the new generation.
server::ShellSessionContext wiring_state_with_session(
    const std::shared_ptr<server::GestureLedger>& ledger,
    const std::vector<server::GestureKind>& kinds);

// The computer's name for LAN pairing: COMPUTERNAME, else HOSTNAME (each
// when set and valid UTF-8, even empty), else gethostname(), else "Vorel".
std::string host_display_name();

}  // namespace vorel::host
