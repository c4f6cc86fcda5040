#pragma once

// The host's side of the hardware probe and the planner: the prober the Core
// holds, the accelerator list for the plugin layer, the installed packs the
// planner is told about, and the verbs "perf:info", "perf:set" and
// "planner:capabilities".
//
// The perf verbs share one thread-profile store made on first use; the
// planner verb probes through the Core's prober (once per Core) and measures
// free space and reads the plugins folder on the blocking pool on every call.
// Handlers may run concurrently on any runtime thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/hardware/records.hpp"
#include "vorel/sdk/manifest.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::hardware {
struct HardwareProber;
}

namespace vorel::host {

class VerbRegistrar;

// The probed report's interfaces as the plugin layer names them.
boost::asio::awaitable<std::expected<std::vector<sdk::AssetAccelerator>, std::string>>
available_accelerators(std::shared_ptr<hardware::HardwareProber> prober);

// The installed packs (plugin id, active version) of the plugins folder of
// `data_dir`. Absent, with the warning "planner: installed plugins could not
// be read", when the folder exists but cannot be read: that is not the same
// as nothing installed. Blocking.
std::optional<std::vector<hardware::InstalledPack>> planner_installed_plugins(
    const std::filesystem::path& data_dir);

// The answer of "planner:capabilities": {facts, plan}, or the table's error text.
boost::asio::awaitable<server::VerbResult> planner_capabilities(
    runtime::Runtime& rt, std::shared_ptr<hardware::HardwareProber> prober,
    std::filesystem::path data_dir);

// Registers "perf:info" and "perf:set". `logical_cores` fixes the count the
// store is made with (absent: this computer's).
std::expected<void, std::string> register_perf_verbs(VerbRegistrar& verbs, runtime::Runtime& rt,
                                                     std::filesystem::path data_dir,
                                                     std::optional<std::uint64_t> logical_cores =
                                                         std::nullopt);
// Registers "planner:capabilities". The engine verbs, when the Core has an
// engine group, are registered between the perf verbs and this one.
std::expected<void, std::string> register_planner_verb(
    VerbRegistrar& verbs, runtime::Runtime& rt, std::shared_ptr<hardware::HardwareProber> prober,
    std::filesystem::path data_dir);

}  // namespace vorel::host
