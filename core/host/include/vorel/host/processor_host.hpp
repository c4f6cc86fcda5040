#pragma once

// The Core's side of track analysis: the installed-plugin source the
// processors read plugins through, the bridge that answers them a track's
// audio and readiness, the processor half of the library bridge, the start
// step, and the `processors:*` verbs.
//
// Built once at start-up; the processor host fills the library bridge's
// processor cell once it has started, and the verbs read that cell on every
// call. Every operation may be called from any task. The library owns the
// processor host through that cell, so the processors' bridge holds the
// library and the Core host weakly: without them a track has no media and
// no processor job is ready to start.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel/host/library_host.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/processors/env.hpp"
#include "vorel/processors/scheduler.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::processors {
class ProcessorHost;
}

namespace vorel::host {

struct CoreHost;
class QueueHost;
class VerbRegistrar;

// The plugin folder's processors as the plugin registry lists them:
// plugin folders in id order, each with its active version's manifest when
// it reads and fits this host. Blocking calls.
class InstalledPluginSource final : public processors::InstalledPluginLookup {
 public:
  explicit InstalledPluginSource(plugins::PluginStoreContext ctx) : ctx_(std::move(ctx)) {}
  std::vector<Entry> list() const override;
  std::optional<sdk::PluginManifest> manifest(const std::string& id,
                                              const std::string& version) const override;

 private:
  plugins::PluginStoreContext ctx_;
};

// The processor cell's content: the library's way to the processor host.
class ProcessorTrackWork final : public TrackProcessorWork {
 public:
  explicit ProcessorTrackWork(std::shared_ptr<processors::ProcessorHost> host)
      : host_(std::move(host)) {}
  boost::asio::awaitable<void> forget_track_jobs(std::string track_id) override;
  void analyze_new_track(std::string track_id) override;
  std::optional<json::Value> detected_facts(const std::string& track_id) override;
  json::Array processor_jobs(const std::string& track_id) override;
  json::Array processor_results(const std::string& track_id) override;
  std::map<std::string, json::Value> detected_facts_for_all() override;
  std::shared_ptr<processors::ProcessorHost> processor_host() const override { return host_; }

 private:
  std::shared_ptr<processors::ProcessorHost> host_;
};

// Test and benchmark settings of the processor host's start.
struct ProcessorHostOptions {
  processors::SchedulerTimings timings;
};

// Builds the store over <data>/processor-jobs.json, the environment and the
// scheduler, and sets the host's processor step: launch the installed
// processor sidecars, start the processor host, then fill the bridge's cell.
void install_processor_host(const std::shared_ptr<CoreHost>& host, runtime::Runtime& rt,
                            const LibraryWiring& library, ProcessorHostOptions options = {});

// processors:detail, set-default, acknowledge, benchmarks, benchmark,
// results, settings, analyze, retry, in this order.
// Without a library nothing is registered. `plugins` is the plugin folder
// processors:settings lists before the host has started.
std::expected<void, std::string> register_processor_channels(VerbRegistrar& registrar,
                                                              runtime::Runtime& rt,
                                                              const LibraryWiring& library,
                                                              plugins::PluginStoreContext plugins);

}  // namespace vorel::host
