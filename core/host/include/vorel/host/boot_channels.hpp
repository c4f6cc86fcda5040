#pragma once

// The boot, setup, resource-state, training-pack, diagnostics and update
// verbs the page calls first, and their registration groups:
//   boot:      app:getInfo, update:get-status, update:check-now,
//              storage:location, setup:view, plugins:list
//   setup:     setup:reset-to-recommended
//   resources: resource:state (with the engine group)
//   training:  training:packState, then the nine training verbs (with the
//              library side), each answering through the training slot
//   diag:      diag:getLevel, diag:setLevel, diag:send,
//              feedback:last-diag-ref (folder form)
// Handlers run concurrently on any runtime thread; their file work goes to
// the blocking pool. Each group keeps its own copies of what it binds.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::hardware {
struct HardwareProber;
}
namespace vorel::engine {
class EngineDefaults;
}
namespace vorel::runtime {
class Runtime;
}

namespace vorel::host {

class VerbRegistrar;
struct CoreHandles;
struct CoreIdentity;
struct LibraryWiring;

// The library side's training service, set once by its host. The training
// verbs forward to it by name.
class TrainingService {
 public:
  virtual ~TrainingService() = default;
  virtual boost::asio::awaitable<server::VerbResult> call(std::string verb, json::Array args) = 0;
};

// The nine training verbs bound to the library side, in registration order.
inline constexpr std::string_view kTrainingVerbNames[] = {
    "training:preflight", "training:visibility", "training:reserveName",
    "training:start",     "training:list",       "training:cancel",
    "training:resume",    "training:deleteJob",  "training:retryUpload"};

inline constexpr std::string_view kUpdateCheckNowText =
    "This source build does not update itself. Rebuild from source to update.";
inline constexpr std::string_view kDiagOffText =
    "diagnostics are off \u2014 turn them on in Settings first";
inline constexpr std::string_view kDiagUnavailableText =
    "Diagnostics uploads are not available in this build.";

// {name, version, electron, chrome, node, platform "linux", arch,
// packaged, officialBuild}; VOREL_OFFICIAL_BUILD is read now ("true" exactly).
json::Value app_info(const CoreIdentity& identity, std::string_view arch);

// The setup view: {hardware, recommendation, defaultEngine, installed}.
boost::asio::awaitable<server::VerbResult> setup_view(runtime::Runtime& rt,
                                                      std::shared_ptr<hardware::HardwareProber> prober,
                                                      CoreIdentity identity,
                                                      std::filesystem::path default_data_dir);
// Stores the recommended engine as the default for "music.generate" when it
// is installed (removes the default otherwise), then answers the view.
boost::asio::awaitable<server::VerbResult> setup_reset_to_recommended(
    runtime::Runtime& rt, std::shared_ptr<hardware::HardwareProber> prober, CoreIdentity identity,
    std::filesystem::path default_data_dir, std::shared_ptr<engine::EngineDefaults> defaults);

std::expected<void, std::string> register_boot_channels(VerbRegistrar& verbs, const CoreHandles& core);
// Shares the engine registry's defaults store when the Core has one, else a
// store of its own on the same file.
std::expected<void, std::string> register_setup_reset(VerbRegistrar& verbs, const CoreHandles& core);
std::expected<void, std::string> register_resource_state(VerbRegistrar& verbs, const CoreHandles& core);
std::expected<void, std::string> register_training_channels(VerbRegistrar& verbs,
                                                            const CoreHandles& core);
// The diagnostics verbs over the files of the default data folder.
std::expected<void, std::string> register_diag_verbs(VerbRegistrar& verbs, const CoreHandles& core);

}  // namespace vorel::host
