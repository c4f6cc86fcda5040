#pragma once

// The Core's side of an adapter compatibility proof, started by the
// confirmed `adapters:run-compatibility-proof` gesture: the service in the
// library wiring's `compatibility_proofs` slot, the runner interface it
// drives (implemented by the adapters side over the engine host and the
// adapter library), the proof folders under the adapters root, the proof
// document writer, and the completion that runs one proof.
//
// Threading: the completion runs the proof and its clean-up on a task of its
// own, so a caller that stops waiting never leaves the ordinary engine
// stopped or generation held. Runner members are called from that task only.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorel/adapters/compatibility_proof.hpp"
#include "vorel/host/reply.hpp"
#include "vorel/json/value.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

struct LibraryWiring;

// The proof folder rules, the proof document and the progress record are
// the adapter side's.
std::filesystem::path resolve_adapters_root(const std::filesystem::path& data_dir);
using adapters::AdapterProofProgress;
using adapters::compatibility_proof_dir;
using adapters::proof_audio_path;
using adapters::write_proof_document;
using ProofProgress = adapters::ProofProgressFn;
inline constexpr std::string_view kRestoringDetail = adapters::kDetailRestoring;

// Filled by the run, read by the completion afterwards.
struct ProofRunState {
  // The ordinary engine's launch manifest once the engine pack was verified:
  // the completion restores it unless the run did.
  std::optional<json::Value> verified_pack_manifest;
  bool engine_restored = false;        // the run restored the ordinary engine itself
  bool engine_change_started = false;  // the run holds the engine-change hold
  std::optional<std::filesystem::path> working_root;  // the temporary adapter root
  // The run was refused before it began (another engine test runs): no
  // failure record is written.
  bool refused = false;
};

// The proof runner and engine host, as the completion uses them.
class ProofRunner {
 public:
  virtual ~ProofRunner() = default;
  // Whether a proof may start now.
  virtual boost::asio::awaitable<bool> ready_for_proof() = 0;
  // One run: the proof record, or the failure's display text. Writes the
  // proof document of a successful run itself.
  virtual boost::asio::awaitable<std::expected<json::Value, std::string>> run_compatibility_proof(
      std::filesystem::path adapters_root, std::string proof_id, std::string adapter_id,
      ProofProgress progress, std::shared_ptr<ProofRunState> state) = 0;
  // Restarts the engine sidecar with the manifest; a failure's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> restart_engine(
      json::Value manifest) = 0;
  // Releases the engine-change hold.
  virtual boost::asio::awaitable<std::expected<void, std::string>> end_engine_change() = 0;
};

// The service of the `compatibility_proofs` slot.
class CompatibilityProofService {
 public:
  CompatibilityProofService(runtime::Runtime& rt, storage::DataDirConfig data_dir,
                            server::EventBus events, std::shared_ptr<ProofRunner> runner)
      : rt(rt), data_dir(std::move(data_dir)), events(std::move(events)),
        runner(std::move(runner)) {}
  runtime::Runtime& rt;
  storage::DataDirConfig data_dir;
  server::EventBus events;
  std::shared_ptr<ProofRunner> runner;
};

// The completion: refusals of the slot first (also for a cancelled
// confirmation); choice other than 1, or a runner that declines: ok, null.
// Otherwise runs the proof on its own task (failure record, restore,
// working root removal, hold release, in that order) and answers the proof
// or the run's error.
boost::asio::awaitable<IpcReply> complete_compatibility_proof(const LibraryWiring& library,
                                                              std::string adapter_id,
                                                              std::optional<std::uint32_t> choice);

}  // namespace vorel::host
