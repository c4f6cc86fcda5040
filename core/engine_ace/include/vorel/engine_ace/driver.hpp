#pragma once

// The built-in ACE-Step engine: `AceDriver`, the engine driver through which
// the registry and the generation queue reach the ACE-Step server that the
// ACE-Step engine plugin runs as a sidecar; its job client, which runs one
// take through /lm and /synth and hands the WAV audio and the take's
// evidence to the library; and the services both need from the Core host.
//
// Threading: every driver operation may be called from any runtime thread.
// One take is active at a time; each take runs as its own detached task on
// the executor given at construction. The job table's lock is never held
// across a wait; the /props cache sits behind an async lock held across its
// fetch; the seed source behind a mutex held for one resolution.
// Lifetime: shared; take tasks keep the job client alive.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorel/contract/generation_record.hpp"
#include "vorel/engine_ace/error.hpp"
#include "vorel/engine_ace/props.hpp"
#include "vorel/engine_ace/request.hpp"
#include "vorel/engine_ace/transport.hpp"
#include "vorel/engine_api/engine_driver.hpp"
#include "vorel/engine_v2/job_table.hpp"
#include "vorel/media/wav.hpp"

namespace vorel::engine_ace {

inline constexpr std::string_view kAcePluginId = "tq.vorel.engine.acestep";

struct InstalledAceEngine {
  std::string id;
  std::optional<std::string> version;
};

struct SidecarStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
};

// A finished take as the job client hands it to the library.
struct AceImport {
  std::string job_id;
  std::vector<std::uint8_t> audio;  // exactly the RIFF container
  contract::GenerateRequest request;
  media::WavFacts facts;
  std::string engine_id;
  std::optional<std::string> engine_version;
};

// What the driver needs from the Core host. The first three answer at once;
// the library ones are awaitable and may wait for the library's locks.
class EngineLibraryHost {
 public:
  virtual ~EngineLibraryHost() = default;
  // The first readable engine pack without an engine-v2 section.
  virtual std::optional<InstalledAceEngine> installed_engine() = 0;
  virtual std::optional<SidecarStatus> sidecar_status(const std::string& plugin_id) = 0;
  virtual std::shared_ptr<sidecar::SidecarTransport> sidecar_transport() = 0;
  // The imported track's id, or the library's failure text.
  virtual asio::awaitable<std::expected<std::string, std::string>> import_audio(AceImport take) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> record_provenance(std::string track_id,
                                                                              contract::GenerationRecord evidence) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> remember_prompt(std::string prompt) = 0;
};

// How the job client hands a finished take to the library.
class AceLibraryAdapter {
 public:
  virtual ~AceLibraryAdapter() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> import_generated_audio(AceImport take) = 0;
  // Nothing to record by default.
  virtual asio::awaitable<std::expected<void, std::string>> record_generation(std::string track_id,
                                                                              contract::GenerationRecord evidence);
};
std::shared_ptr<AceLibraryAdapter> host_library_adapter(std::shared_ptr<EngineLibraryHost> host);

// The driver's target: the installed engine's id, or "no engine plugin installed".
AceSidecarTarget driver_ace_target(std::shared_ptr<EngineLibraryHost> host);

struct AceJobClientConfig {
  AceTransport transport;
  std::shared_ptr<AceLibraryAdapter> library;
  std::function<std::string()> id_source;  // version-4 UUID texts
  asio::any_io_executor executor;          // where take tasks run
  std::uint64_t poll_interval_ms = 1'000;
  std::int64_t lm_timeout_ms = 300'000;
  std::int64_t synth_timeout_ms = 1'200'000;
};

class AceJobClient : public std::enable_shared_from_this<AceJobClient> {
 public:
  explicit AceJobClient(AceJobClientConfig config);
  const AceJobClientConfig& config() const { return config_; }
  const std::shared_ptr<engine_v2::EngineJobTable>& table() const { return table_; }

  // Registers a take and starts its task; "engine_busy" while one is active.
  std::expected<std::string, AceEngineError> register_job(contract::GenerateRequest request, InstalledAceEngine engine,
                                                          std::optional<std::string> blueprint);
  void set_job_phase(const std::string& job_id, contract::JobStatus status,
                     std::optional<contract::JobResult> result = std::nullopt);
  std::optional<std::string> blueprint_of(const std::string& job_id);
  void store_blueprint(const std::string& job_id, std::string blueprint);
  // Notes that a cancel was sent for the take's server job, so the take does
  // not send a second one when it ends.
  void note_cancel_sent(const std::string& job_id, const std::string& engine_job_id);
  bool cancel_was_sent(const std::string& job_id, const std::string& engine_job_id);
  // Ends the take: publishes its final state and forgets old takes.
  void retire_job(const std::string& job_id);

 private:
  AceJobClientConfig config_;
  std::shared_ptr<engine_v2::EngineJobTable> table_;
  std::mutex mutex_;
  std::map<std::string, std::string> blueprints_;
  std::deque<std::string> retired_;
  std::set<std::pair<std::string, std::string>> cancels_sent_;
};

// The take's task body; its outcome shows in the job table and the library.
asio::awaitable<void> run_ace_take(std::shared_ptr<AceJobClient> client, std::string job_id,
                                   contract::GenerateRequest request, InstalledAceEngine engine,
                                   std::optional<std::string> blueprint);
// POST a stage; the server's job id, recorded in the handle.
asio::awaitable<std::expected<std::string, AceEngineError>> submit_ace_stage(
    AceJobClient& client, const std::string& job_id, AceJobHandle& handle, std::string path, std::string body,
    std::string label, std::int64_t deadline);

struct AceDriverOptions {
  std::shared_ptr<AceClock> clock;        // the system clock when empty
  std::shared_ptr<SeedSource> seeds;      // ThreadSeedSource when empty
  std::function<std::string()> id_source;  // version-4 UUIDs when empty
  std::optional<AceSend> send;            // the host's sidecar transport when empty
  std::uint64_t poll_interval_ms = 1'000;
  std::int64_t lm_timeout_ms = 300'000;
  std::int64_t synth_timeout_ms = 1'200'000;
  std::int64_t cancel_timeout_ms = 5'000;
  std::int64_t props_timeout_ms = 5'000;
};

class AceDriver final : public engine_api::EngineDriver, public std::enable_shared_from_this<AceDriver> {
 public:
  static std::shared_ptr<AceDriver> create(std::shared_ptr<EngineLibraryHost> host, asio::any_io_executor executor,
                                           AceDriverOptions options = {});

  std::optional<std::string> check_request(const json::Value& request) const override;
  bool accepts_blueprint(std::string_view blueprint) const override;
  bool is_control_recipe(const engine_api::GenerateRequest& request) const override;
  std::optional<std::string> plan_comparison(const engine_api::GenerateRequest& control,
                                             const engine_api::GenerateRequest& candidate) const override;
  std::string provider_id() const override { return "ace-step-v1-compat"; }
  asio::awaitable<std::expected<contract::EngineInfo, std::string>> engine_info() override;
  std::optional<std::string> selected_engine_id() override;
  std::optional<std::string> check_request_shape(const json::Value& request) override;
  asio::awaitable<std::expected<engine_api::GenerateRequest, std::string>> prepare_request(
      engine_api::GenerateRequest request) override;
  asio::awaitable<std::expected<std::pair<engine_api::GenerateRequest, engine_api::GenerateRequest>, std::string>>
  prepare_comparison(engine_api::GenerateRequest request, engine_api::ComparisonVariant comparison) override;
  std::expected<std::string, std::string> start_take(engine_api::GenerateRequest request,
                                                     std::optional<std::string> blueprint) override;
  std::expected<contract::JobState, std::string> job_state(std::string_view job_id) override;
  asio::awaitable<std::optional<contract::JobState>> wait_job(std::string job_id) override;
  asio::awaitable<std::expected<void, std::string>> cancel_job(std::string job_id) override;
  asio::awaitable<std::optional<std::string>> stop_active_job(std::string code, std::string message) override;
  std::optional<std::string> job_note(std::string_view job_id) override;

  // The server properties, cached for 30 s per engine id, version and port.
  asio::awaitable<std::expected<AceServerProps, std::string>> load_props_cached(InstalledAceEngine engine);
  const std::shared_ptr<AceJobClient>& client() const { return client_; }

  struct Impl;

 private:
  AceDriver() = default;
  asio::awaitable<std::expected<engine_api::GenerateRequest, std::string>> resolve_with_props(
      engine_api::GenerateRequest request);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<AceJobClient> client_;
};

}  // namespace vorel::engine_ace
