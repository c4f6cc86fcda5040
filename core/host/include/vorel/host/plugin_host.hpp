#pragma once

// The Core's side of plugin installs: the plugin-store context built from
// the Core (`plugins_context_from_core`), the lifecycle host the install,
// rollback and remove flows call (catalog, engine/processor/stem holds,
// host facts, sidecar actions), the per-Core install queue, model licence
// store and per-plugin locks, the boot start of installed sidecars, and the
// verbs: plugins:cancel-install, plugins:install, plugins:rollback,
// plugins:remove, plugins:model-licenses, plugins:acknowledge-model-license,
// plugins:model-license-log (the plugin pack group), then
// plugins:install-queue, plugins:health, skins:list and catalog:list.
//
// Threading: every member may be called from any runtime thread.
// Lifetime: one PluginHost per Core, shared by the verbs and the queue's
// listener; it holds the Core host weakly.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vorel/plugins/install_queue.hpp"
#include "vorel/plugins/lifecycle.hpp"
#include "vorel/plugins/model_licenses.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/server/event_bus.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::storage {
class HttpTransport;
}

namespace vorel::host {

struct CoreHost;
struct LibraryWiring;
class VerbRegistrar;

// Plugins root of the data folder, the Core's version, this computer's
// target, the compatibility check on in packaged builds.
plugins::PluginStoreContext plugins_context_from_core(const CoreHost& host);

class PluginHost : public std::enable_shared_from_this<PluginHost> {
 public:
  PluginHost(runtime::Runtime& rt, std::weak_ptr<CoreHost> host, const LibraryWiring& library,
             server::EventBus events);

  // A fresh runtime for one verb call or install, or the text of what could
  // not be built (the HTTP client).
  std::expected<plugins::PluginRuntime, std::string> build_plugin_runtime();
  // The shared transport, built on first use.
  std::expected<std::shared_ptr<storage::HttpTransport>, std::string> transport();

  // The boot step: start every installed plugin sidecar that should run
  // (not training, not an engine-v2, with a program); stops at the first
  // failure.
  boost::asio::awaitable<std::expected<void, std::string>> start_installed_sidecars();

  const std::shared_ptr<plugins::PluginInstallQueue>& queue() const { return queue_; }
  const std::shared_ptr<plugins::ModelLicenseStore>& licenses() const { return licenses_; }
  runtime::Runtime& rt() { return rt_; }
  std::shared_ptr<CoreHost> core() const { return host_.lock(); }
  const server::EventBus& events() const { return events_; }

 private:
  runtime::Runtime& rt_;
  std::weak_ptr<CoreHost> host_;
  std::shared_ptr<void> bridge_;  // the library bridge (processor and stem cells)
  server::EventBus events_;
  std::shared_ptr<plugins::PluginInstallQueue> queue_;
  std::shared_ptr<plugins::ModelLicenseStore> licenses_;
  std::shared_ptr<plugins::PluginLocks> locks_ = std::make_shared<plugins::PluginLocks>();
  std::shared_ptr<plugins::PluginLifecycleHost> lifecycle_;
  std::mutex transport_mutex_;  // guards transport_ and lifecycle_, both made on first use
  std::shared_ptr<storage::HttpTransport> transport_;
};

// Builds the plugin host of `host`, publishes every install-queue snapshot
// as the event "plugins:install-queue", and makes it the boot step that
// starts the installed sidecars.
std::shared_ptr<PluginHost> install_plugin_host(const std::shared_ptr<CoreHost>& host,
                                                runtime::Runtime& rt, const LibraryWiring& library,
                                                server::EventBus events);

// The plugin pack group, in its order: plugins:cancel-install always, the
// other six only `with_engine_group`.
std::expected<void, std::string> register_plugin_pack_channels(VerbRegistrar& verbs,
                                                               std::shared_ptr<PluginHost> plugins,
                                                               bool with_engine_group);
// Single verbs registered at their own places of the boot and plugin groups.
std::expected<void, std::string> register_install_queue_verb(VerbRegistrar& verbs,
                                                             std::shared_ptr<PluginHost> plugins);
std::expected<void, std::string> register_plugins_health_verb(VerbRegistrar& verbs,
                                                              std::shared_ptr<PluginHost> plugins);
std::expected<void, std::string> register_skins_list_verb(VerbRegistrar& verbs,
                                                          std::shared_ptr<PluginHost> plugins);
std::expected<void, std::string> register_catalog_list_verb(VerbRegistrar& verbs,
                                                            std::shared_ptr<PluginHost> plugins);

}  // namespace vorel::host
