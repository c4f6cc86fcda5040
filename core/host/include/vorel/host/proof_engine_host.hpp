#pragma once

// The Core's side of the adapter compatibility proof: `CoreProofEngineHost`,
// the engine host one run works through (the coordinator's engine-change
// hold, the plugin store's read side, the supervisor's restart, the ACE-Step
// server's /props and one take through its own job client), and
// `CoreProofRunner`, the runner of the compatibility-proof slot.
//
// Threading: every operation runs on the Core's runtime in the proof task;
// the held permit sits behind a short lock never held across a wait.
// Lifetime: one engine host per run; the runner keeps the current run's host
// until its hold is ended, so the clean-up reaches the same permit. A host
// dropped with its permit still held ends the hold and the queue's hold
// through the coordinator's own drop rule.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "vorel/adapters/compatibility_proof.hpp"
#include "vorel/host/compatibility_proof.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::sidecar {
class CoordinatorPermit;
}

namespace vorel::host {

struct CoreHost;

class CoreProofEngineHost final : public adapters::ProofEngineHost {
 public:
  CoreProofEngineHost(runtime::Runtime& rt, std::weak_ptr<CoreHost> host, std::filesystem::path data_dir)
      : rt_(rt), host_(std::move(host)), data_dir_(std::move(data_dir)) {}

  boost::asio::awaitable<bool> ready_for_proof() override;
  boost::asio::awaitable<std::expected<void, std::string>> begin_engine_change() override;
  boost::asio::awaitable<void> end_engine_change() override;
  std::optional<std::string> active_plugin_version(std::string_view plugin_id) override;
  std::expected<sdk::PluginManifest, std::string> load_active_plugin(std::string_view plugin_id,
                                                                     std::string_view version) override;
  std::filesystem::path installed_plugin_dir(std::string_view plugin_id, std::string_view version) override;
  // A manifest without "--adapters" is the ordinary launch: it goes through
  // the Core's own engine launch (the engine adapter root added), as at start.
  boost::asio::awaitable<std::expected<void, std::string>> restart_engine(sdk::PluginManifest manifest) override;
  boost::asio::awaitable<std::expected<engine_ace::AceServerProps, std::string>> engine_properties(
      std::string plugin_id) override;
  boost::asio::awaitable<std::optional<double>> gpu_memory_used_mb() override;
  boost::asio::awaitable<std::expected<adapters::ProofTake, std::string>> render_comparison(
      contract::GenerateRequest request, std::optional<std::string> blueprint) override;

 private:
  runtime::Runtime& rt_;
  std::weak_ptr<CoreHost> host_;
  std::filesystem::path data_dir_;
  std::mutex held_mu_;
  std::shared_ptr<sidecar::CoordinatorPermit> held_change_;
};

class CoreProofRunner final : public ProofRunner {
 public:
  CoreProofRunner(runtime::Runtime& rt, std::weak_ptr<CoreHost> host, std::filesystem::path data_dir,
                  adapters::CompatibilityProofOptions options = {})
      : rt_(rt), host_(std::move(host)), data_dir_(std::move(data_dir)), options_(std::move(options)) {}

  boost::asio::awaitable<bool> ready_for_proof() override;
  boost::asio::awaitable<std::expected<json::Value, std::string>> run_compatibility_proof(
      std::filesystem::path adapters_root, std::string proof_id, std::string adapter_id, ProofProgress progress,
      std::shared_ptr<ProofRunState> state) override;
  boost::asio::awaitable<std::expected<void, std::string>> restart_engine(json::Value manifest) override;
  boost::asio::awaitable<std::expected<void, std::string>> end_engine_change() override;

 private:
  runtime::Runtime& rt_;
  std::weak_ptr<CoreHost> host_;
  std::filesystem::path data_dir_;
  adapters::CompatibilityProofOptions options_;
  std::mutex mu_;
  std::shared_ptr<CoreProofEngineHost> current_;  // the run's host until its hold ends
};

}  // namespace vorel::host
