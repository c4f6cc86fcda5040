#pragma once

// The Core's stem host: the stem hooks over the Core's services (plugins,
// sidecar transport, library, generation queue, sidecar coordinator,
// measurement), the start of the stem service in the host services task,
// its warm-up, the bridge's stem half, and the six `stems:*` verbs.
//
// Threading: the hooks may be called from any task. Lifetime: the stem
// cell of the library bridge is written once by the start; the verbs read
// it on every call and answer "stems are not initialized" while it is
// empty. The library owns the bridge and so the service, and the Core
// host's stop hook holds the service too: the hooks hold the Core host and
// the library weakly and, once either is gone, answer as a stopped Core
// (no track media, the GPU gate shut, no GPU hold).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vorel/host/library_host.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::stems {
class StemService;
struct StemServiceOptions;
}  // namespace vorel::stems

namespace vorel::host {

struct CoreHost;
class VerbRegistrar;

// The stem service in the bridge's stem cell.
class StemHostCell final : public TrackStemWork {
 public:
  explicit StemHostCell(std::shared_ptr<stems::StemService> s) : service(std::move(s)) {}
  boost::asio::awaitable<void> forget_track_jobs(std::string track_id) override;
  boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>>
  stem_track_folder(std::string track_id) override;
  std::shared_ptr<stems::StemService> service;
};

// Test-only adjustments of the service the start builds.
using StemServiceTweak = std::function<void(stems::StemServiceOptions&)>;

// Builds the hooks and the service over <data>/stem-jobs.json, opens the
// store, starts the installed separators' sidecars, fills the bridge's
// stem cell, then warms the provider probes up.
boost::asio::awaitable<std::expected<void, std::string>> start_stem_host(
    runtime::Runtime& rt, std::shared_ptr<CoreHost> host,
    std::shared_ptr<DesktopLibraryHost> bridge, std::shared_ptr<library::LibraryService> library,
    StemServiceTweak tweak = {});

// stems:snapshot, set-settings, track, split, cancel, remove, in that order.
std::expected<void, std::string> register_stem_channels(VerbRegistrar& verbs,
                                                        std::shared_ptr<DesktopLibraryHost> bridge);

}  // namespace vorel::host
