#pragma once

#include <filesystem>

namespace vorel::host {

// Clears stale engine staging: removes every entry of "engine-staging" in
// the data folder except those whose name begins with
// "engine-actions-probe". A link is removed as itself, never its target.
// Logs each removal (info) and each failure (warn); never fails.
void sweep_engine_staging(const std::filesystem::path& data_dir);

}  // namespace vorel::host
