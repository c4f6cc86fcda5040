#pragma once

// The engine registry: the one EngineProvider the Core hands to the
// generation queue and the engine verbs. It lists the installed engine
// plugins afresh for every operation, keeps the user's engine choice in
// "engine-defaults.json", routes every call to the driver that serves it
// (the built-in driver for protocol 1, one engine-v2 driver per plugin for
// protocol 2), checks a queued take against the engine it was queued for,
// and builds the summaries `engine:list` answers.
//
// Threading: every operation may be called from any runtime thread. The
// state lock is held only for short list and map work (and a driver's
// creation); no lock is held while a driver works. The plain operations read
// plugin folders directly (small manifests); the awaitable ones do their
// file work on the blocking pool. Lifetime: shared, for the Core's life.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/contract/engine_info.hpp"
#include "vorel/engine_api/engine_driver.hpp"
#include "vorel/engine_api/engine_provider.hpp"
#include "vorel/engine_v2/signed_descriptor.hpp"
#include "vorel/json/value.hpp"
#include "vorel/plugins/manifest.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::engine {

using engine_api::EngineDriver;

struct InstalledPluginPair {
  std::string id;
  std::optional<std::string> version;  // absent or empty: no active version
};

// What the registry asks of the Core host. All blocking except as noted.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual std::vector<InstalledPluginPair> installed_plugins() = 0;
  virtual std::optional<plugins::PluginManifest> load_plugin_manifest(const std::string& id,
                                                                      const std::string& version) = 0;
  virtual std::expected<engine_v2::SignedEngineDescriptor, std::string> load_signed_descriptor(
      const std::string& id, const std::string& version, const plugins::PluginManifest& manifest) = 0;
  virtual bool sidecar_running(const std::string& id) = 0;  // not blocking
  virtual std::optional<std::string> compute_notice(const plugins::PluginManifest& manifest) = 0;
  virtual plugins::PlatformTarget platform_target() = 0;
};

// The host's maker of drivers.
class EngineProviderSource {
 public:
  virtual ~EngineProviderSource() = default;
  virtual std::shared_ptr<EngineDriver> builtin_driver() = 0;
  virtual std::shared_ptr<EngineDriver> v2_driver(const std::string& plugin_id) = 0;
  virtual std::optional<std::string> check_v2_request(const json::Value& request) = 0;
};

struct EngineDefaultsError {
  enum class Kind { UnknownOperation, NotPluginId, Io };
  Kind kind;
  std::string detail;  // the operation id, or the file error's text
  std::string text() const;
};

struct RegistryError {
  enum class Kind { NotInstalled, Host, Defaults };
  Kind kind;
  std::string detail;
  std::string text() const;
};

bool is_known_operation(std::string_view id);
bool is_plugin_id(std::string_view id);

// The stored engine choice per operation. The document is read at first use
// and cached; a change is cached only after its atomic write succeeded. A
// damaged file is set aside as "<name>.corrupt-<UTC stamp>" before a write
// replaces it; a read error other than "not found" leaves the file alone and
// makes writes fail. Thread-safe.
class EngineDefaults {
 public:
  explicit EngineDefaults(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> engine_default_for_operation(std::string_view operation);
  std::expected<void, EngineDefaultsError> set_engine_default(
      std::string_view operation, const std::optional<std::string>& plugin_id);
  const std::filesystem::path& path() const { return path_; }

 private:
  void load_locked();
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<json::Object> document_;
  bool damaged_ = false;                     // the file exists but was refused
  std::optional<std::string> read_failure_;  // an unreadable file: writes fail
};

struct InstalledEngine {
  plugins::PluginManifest manifest;
  std::string id, version;
  std::uint8_t protocol = 1;
};

class EngineRegistry final : public engine_api::EngineProvider,
                             public std::enable_shared_from_this<EngineRegistry> {
 public:
  static std::shared_ptr<EngineRegistry> create(runtime::Runtime& rt, std::shared_ptr<EngineHost> host,
                                                std::shared_ptr<EngineProviderSource> source,
                                                std::shared_ptr<EngineDefaults> defaults);

  // The registry's own operations.
  std::vector<InstalledEngine> list_installed_engines();
  std::optional<InstalledEngine> resolve_engine_for_operation();
  std::shared_ptr<EngineDriver> driver_for_engine(const InstalledEngine& engine);
  std::shared_ptr<EngineDriver> driver_for_job(std::string_view job_id);
  // A job id, a refusal (unexpected with is_refusal), or a RegistryError.
  struct TakeOutcome {
    std::optional<std::string> job_id;
    std::optional<std::string> refusal;
    std::optional<RegistryError> error;
  };
  TakeOutcome check_take_against_engine(contract::GenerateRequest request, std::optional<std::string> blueprint,
                                        std::optional<contract::QueueTarget> target);
  std::expected<std::optional<contract::QueueTarget>, RegistryError> registry_queue_target();
  std::expected<void, RegistryError> select_engine(const std::string& plugin_id);
  boost::asio::awaitable<std::vector<contract::InstalledEngineSummary>> list_engine_summaries();
  boost::asio::awaitable<std::expected<contract::EngineInfo, std::string>> engine_info();
  std::string provider_id() const { return "engine-registry"; }
  // The store of "engine-defaults.json" the registry reads and writes.
  const std::shared_ptr<EngineDefaults>& defaults_store() const { return defaults_; }
  const std::shared_ptr<EngineDriver>& builtin() const { return builtin_; }
  runtime::Runtime& runtime() { return rt_; }

  // EngineProvider (the queue's view).
  std::optional<std::string> check_request(const json::Value& request) const override;
  bool accepts_blueprint(std::string_view blueprint) const override;
  bool is_control_recipe(const contract::GenerateRequest& request) const override;
  std::optional<std::string> plan_comparison(const contract::GenerateRequest& control,
                                             const contract::GenerateRequest& other) const override;
  std::optional<std::string> check_request_shape(const json::Value& request) override;
  boost::asio::awaitable<std::expected<json::Value, std::string>> prepare_request_json(
      json::Value request) override;
  boost::asio::awaitable<std::expected<std::pair<json::Value, json::Value>, std::string>>
  prepare_comparison_pair(json::Value request, engine_api::ComparisonVariant variant) override;
  std::expected<std::optional<contract::QueueTarget>, std::string> queue_target() override;
  std::optional<std::string> selected_engine_id() override;
  boost::asio::awaitable<std::expected<std::string, engine_api::EngineFailure>> start_queued_take_json(
      json::Value request, std::optional<std::string> blueprint,
      std::optional<contract::QueueTarget> target) override;
  std::expected<contract::JobState, std::string> job_state(std::string_view job_id) override;
  boost::asio::awaitable<std::expected<contract::JobState, engine_api::EngineFailure>> wait_job(
      std::string job_id) override;
  boost::asio::awaitable<std::expected<void, engine_api::EngineFailure>> cancel_job(
      std::string job_id) override;
  std::optional<std::string> job_blueprint(std::string_view job_id) override;
  boost::asio::awaitable<std::expected<void, engine_api::EngineFailure>> fail_running_job(
      std::string code, std::string message) override;

 private:
  EngineRegistry(runtime::Runtime& rt) : rt_(rt) {}
  std::shared_ptr<EngineDriver> default_driver();
  void start_watcher(std::string job_id, std::shared_ptr<EngineDriver> driver);

  runtime::Runtime& rt_;
  std::shared_ptr<EngineHost> host_;
  std::shared_ptr<EngineProviderSource> source_;
  std::shared_ptr<EngineDefaults> defaults_;
  std::shared_ptr<EngineDriver> builtin_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<EngineDriver>>> drivers_;
  std::optional<std::pair<std::string, std::string>> active_take_;  // job id, engine id
  std::map<std::string, std::shared_ptr<EngineDriver>> jobs_;
};

// The built-in driver of this build: no protocol-1 engine can run yet, so it
// refuses every take with the no-engine texts and knows no job.
std::shared_ptr<EngineDriver> make_no_builtin_driver();

}  // namespace vorel::engine
