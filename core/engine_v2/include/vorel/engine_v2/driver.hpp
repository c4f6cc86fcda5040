#pragma once

// The driver of one installed engine-v2 plugin (`EngineV2Driver`): request
// checks and preparation against the plugin's signed descriptor, one active
// job at a time in its job table, a job task per started take that makes
// sure the sidecar runs and its live descriptor stays within the signed one,
// posts the recipe, follows the job, checks and reads the staged outputs and
// hands mix, preview and provenance to the host; cancel, stop, and the idle
// unload of the sidecar. Also the staging root's clearing at start.
//
// Threading: every operation may be called from any runtime thread; the
// driver's locks are held only for short reads and writes. start_take never
// waits on the network. Lifetime: shared; job tasks keep what they use.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorel/contract/generation_record.hpp"
#include "vorel/engine_api/engine_driver.hpp"
#include "vorel/engine_v2/job_table.hpp"
#include "vorel/engine_v2/signed_descriptor.hpp"
#include "vorel/media/wav.hpp"
#include "vorel/plugins/manifest.hpp"
#include "vorel/sidecar/supervisor.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::sidecar {
class SidecarTransport;
}

namespace vorel::engine_v2 {

using engine_api::GenerateRequest;

// A finished take as the driver hands it to the host's library import.
struct ImportedTake {
  std::vector<std::uint8_t> audio;  // the mix, a RIFF/WAVE container
  media::WavFacts facts;
  GenerateRequest request;  // as queued
  std::string plugin_id, plugin_version;
  std::string job_id;
};

// What the driver asks of the Core host. Blocking members are marked; the
// driver calls them on the blocking pool.
class EngineV2Host {
 public:
  virtual ~EngineV2Host() = default;
  virtual runtime::Runtime& runtime() = 0;
  // The staging root, "<data folder>/engine-staging".
  virtual std::filesystem::path staging_root() const = 0;
  // Blocking: the active version named by current.txt, or none.
  virtual std::optional<std::string> active_plugin_version(const std::string& id) = 0;
  // Blocking: the manifest of that version when it fits this host.
  virtual std::optional<plugins::PluginManifest> load_plugin_manifest(const std::string& id,
                                                                      const std::string& version) = 0;
  // The version's folder after the segment checks; empty on failure.
  virtual std::filesystem::path plugin_version_folder(const std::string& id,
                                                      const std::string& version) = 0;
  virtual sidecar::HealthMap sidecar_snapshot() = 0;
  virtual std::shared_ptr<sidecar::SidecarTransport> sidecar_transport() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_plugin_sidecar(
      plugins::PluginManifest manifest) = 0;
  virtual boost::asio::awaitable<void> stop_plugin_sidecar(std::string id) = 0;
  // The new track's id, or the failure text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> import_take(
      ImportedTake take) = 0;
  // Writes "preview.wav" beside the track's audio; false when the role is
  // not preview or the track is unknown.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> write_track_preview(
      std::string track_id, engine_api::EngineOutputRoleV2 role, std::vector<std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> record_take_provenance(
      std::string track_id, contract::GenerationRecord record) = 0;
  virtual boost::asio::awaitable<void> remember_prompt(std::string prompt) = 0;
  virtual void log_engine_warning(std::string message, json::Value fields) = 0;
};

// The one dispatch record of a finished job, as compact JSON text.
std::string render_dispatch_record(const engine_api::EngineRecipeV2& recipe,
                                   const engine_api::EngineDescriptorV2& descriptor,
                                   const std::optional<std::string>& preview_output);

// Removes every entry of `root` except those named in `keep` or beginning
// "engine-actions-probe"; a link is removed as itself. Blocking.
struct ClearedStaging {
  std::vector<std::filesystem::path> removed;  // ascending
  std::vector<std::pair<std::filesystem::path, std::string>> failures;
};
ClearedStaging clear_staging_root(const std::filesystem::path& root,
                                  const std::vector<std::string>& keep);

// Checks one staged output: opened beneath `staging` with its last part not
// followed; type and size from the open file. The open descriptor, or a job
// error ("output_escaped", "output_too_large", "engine_error").
inline constexpr std::uint64_t kOutputCap = 268'435'456;
std::expected<int, JobError> open_staged_output(const std::filesystem::path& staging,
                                                const std::string& relative);

struct DriverOptions {
  JobClientSettings settings = default_job_client_settings();
  std::chrono::milliseconds live_descriptor_ttl{30'000};
  std::chrono::milliseconds descriptor_timeout{5'000};
};

class EngineV2Driver final : public engine_api::EngineDriver,
                             public std::enable_shared_from_this<EngineV2Driver> {
 public:
  static std::shared_ptr<EngineV2Driver> create(std::string plugin_id,
                                                std::shared_ptr<EngineV2Host> host,
                                                DriverOptions options = {});

  std::optional<std::string> check_request(const json::Value& request) const override;
  bool accepts_blueprint(std::string_view) const override { return false; }
  bool is_control_recipe(const GenerateRequest&) const override { return false; }
  std::optional<std::string> plan_comparison(const GenerateRequest&,
                                             const GenerateRequest&) const override;
  std::string provider_id() const override { return provider_id_; }
  boost::asio::awaitable<std::expected<contract::EngineInfo, std::string>> engine_info() override;
  std::optional<std::string> selected_engine_id() override;
  std::optional<std::string> check_request_shape(const json::Value& request) override;
  boost::asio::awaitable<std::expected<GenerateRequest, std::string>> prepare_request(
      GenerateRequest request) override;
  boost::asio::awaitable<std::expected<std::pair<GenerateRequest, GenerateRequest>, std::string>>
  prepare_comparison(GenerateRequest request, engine_api::ComparisonVariant comparison) override;
  std::expected<std::string, std::string> start_take(GenerateRequest request,
                                                     std::optional<std::string> blueprint) override;
  std::expected<contract::JobState, std::string> job_state(std::string_view job_id) override;
  boost::asio::awaitable<std::optional<contract::JobState>> wait_job(std::string job_id) override;
  boost::asio::awaitable<std::expected<void, std::string>> cancel_job(std::string job_id) override;
  boost::asio::awaitable<std::optional<std::string>> stop_active_job(std::string code,
                                                                    std::string message) override;
  std::optional<std::string> job_note(std::string_view) override { return std::nullopt; }

  const std::string& plugin_id() const { return plugin_id_; }
  const std::shared_ptr<EngineJobTable>& table() const { return table_; }

  struct Impl;

 private:
  EngineV2Driver() = default;
  std::string plugin_id_, provider_id_;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<EngineJobTable> table_;
};

}  // namespace vorel::engine_v2
