#include "vorel/host/engine_staging.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace {
constexpr std::string_view kTarget = "vorel_core::host::engine";
}

void sweep_engine_staging(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path staging = data_dir / "engine-staging";
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;  // missing or unlistable: nothing to do, nothing to say
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      storage::log_warn(kTarget, "stale engine staging not removed",
                        {{"path", staging.string()}, {"error", ec.message()}});
      break;
    }
    if (it->path().filename().string().starts_with("engine-actions-probe")) continue;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::error_code rm;
    // symlink_status: a link is removed as itself.
    if (fs::is_directory(fs::symlink_status(p, rm)))
      fs::remove_all(p, rm);
    else
      fs::remove(p, rm);
    if (rm) {
      storage::log_warn(kTarget, "stale engine staging not removed",
                        {{"path", p.string()}, {"error", rm.message()}});
    } else {
      storage::log_info(kTarget, "removed stale engine staging", {{"path", p.string()}});
    }
  }
}

}  // namespace vorel::host
