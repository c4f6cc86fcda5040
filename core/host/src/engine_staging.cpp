/*
 * Clears the engine-staging folder under the data folder and logs what became of the paths found
 * there.
 */
#include "vorel/host/engine_staging.hpp"

#include "vorel/engine_v2/driver.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace {
constexpr std::string_view kEngineStagingLogTarget = "vorel_core::host::engine";
}

void sweep_engine_staging(const std::filesystem::path& data_dir) {
  auto cleared = engine_v2::clear_staging_root(data_dir / "engine-staging", {});
  for (const auto& p : cleared.removed)
    storage::log_info(kEngineStagingLogTarget, "removed stale engine staging", {{"path", p.string()}});
  // A path that stays behind ends as a warning, and the caller gets no failure to handle.
  for (const auto& [p, error] : cleared.failures)
    storage::log_warn(kEngineStagingLogTarget, "stale engine staging not removed", {{"path", p.string()}, {"error", error}});
}

}  // namespace vorel::host
