#pragma once

// The install of one plugin version from the signed catalog: licence
// check, change hold, host check, staging folder, assets (reused from a
// sibling version by hard link, else downloaded), ZIP assets unpacked,
// `manifest.json` in the catalog entry's key order, the staging tree flushed
// and renamed onto the version folder, `current.txt`, pruning to two
// versions, then the sidecar. Progress is reported as `InstallProgress`.
//
// Threading: runs as the install queue's job on a runtime thread; blocking
// steps on the blocking pool. Holds the plugin's lock from the folder step
// to its end.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vorel/json/value.hpp"
#include "vorel/plugins/lifecycle.hpp"

namespace vorel::plugins {

class InstallCancelToken;

struct InstallProgress {
  std::string id;
  std::string version;
  std::string asset;
  std::uint32_t asset_index = 0;
  std::uint32_t asset_count = 0;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint64_t overall_received = 0;
  std::uint64_t overall_total = 0;
  double percent = 0;
};
json::Value install_progress_to_value(const InstallProgress& p);
using InstallProgressPublisher = std::function<void(const InstallProgress&)>;

// The per-install progress state and its translation of download reports.
class InstallProgressState {
 public:
  InstallProgressState(std::string id, std::string version, const std::vector<PluginAsset>& assets,
                       InstallProgressPublisher publisher);
  void begin_asset(std::uint32_t index) { index_ = index; }
  // One download report; publishes when the whole percent changed or the
  // asset is complete.
  void on_download(const AssetProgress& p);
  // A reused asset: counted as finished, always published.
  void on_reused(const PluginAsset& asset);
  // After a download: the asset's declared size joins the base.
  void finish_asset(const PluginAsset& asset);
  std::uint64_t overall_total() const { return total_; }

 private:
  std::int64_t percent_of(std::uint64_t overall) const;
  std::string id_, version_;
  InstallProgressPublisher publisher_;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> base_{0};
  std::atomic<std::int64_t> last_percent_{-1};
  std::uint32_t index_ = 0;
  std::uint32_t count_ = 0;
};

boost::asio::awaitable<std::expected<InstalledPlugin, std::string>> install_plugin_package(
    PluginRuntime rt, std::string id, std::string version,
    std::shared_ptr<InstallCancelToken> cancel, InstallProgressPublisher progress);

}  // namespace vorel::plugins
