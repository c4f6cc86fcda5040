#pragma once

// What the install flow, rollback and removal need of the Core
// (`PluginLifecycleHost`, implemented by the host), the per-call runtime
// that carries it, and the lifecycle steps shared by install, rollback and
// remove: the change hold (engine or processor) and the restart of a
// plugin's sidecar from its now-active manifest.
//
// Threading: everything here runs on runtime threads; blocking folder work
// goes to the blocking pool. One AsyncMutex per plugin id (PluginLocks)
// serialises install (from its folder step on), rollback and remove of the
// same plugin.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel/plugins/download.hpp"
#include "vorel/plugins/manifest.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/sdk/validate.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::storage {
class HttpTransport;
}

namespace vorel::plugins {

class ModelLicenseStore;

// An opaque hold; dropping the last reference ends it.
using ChangeHold = std::shared_ptr<void>;

class PluginLifecycleHost {
 public:
  virtual ~PluginLifecycleHost() = default;
  // The verified signed catalog (the "catalog" preset's deadline), or its text.
  virtual boost::asio::awaitable<std::expected<sdk::ValidatedCatalog, std::string>>
  load_signed_catalog() = 0;
  virtual boost::asio::awaitable<std::expected<ChangeHold, std::string>> begin_engine_change() = 0;
  virtual boost::asio::awaitable<std::expected<ChangeHold, std::string>> begin_processor_change(
      std::string plugin_id) = 0;
  // The accelerators this computer offers.
  virtual boost::asio::awaitable<std::expected<std::vector<sdk::AssetAccelerator>, std::string>>
  collect_host_facts() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_plugin_sidecar(
      PluginManifest manifest) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> restart_plugin_sidecar(
      PluginManifest manifest) = 0;
  // An id without a registered sidecar is success.
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_plugin_sidecar(
      std::string plugin_id) = 0;
  virtual bool is_sidecar_registered(const std::string& plugin_id) = 0;
  // A classic engine's manifest with its adapter root added, or a refusal.
  virtual boost::asio::awaitable<std::expected<PluginManifest, std::string>> prepare_engine_manifest(
      PluginManifest manifest) = 0;
};

class PluginLocks {
 public:
  boost::asio::awaitable<runtime::AsyncMutex::Guard> lock(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks_;
};

struct PluginRuntime {
  runtime::Runtime* rt = nullptr;
  PluginStoreContext store;
  std::shared_ptr<storage::HttpTransport> transport;
  std::shared_ptr<PluginLifecycleHost> host;
  std::shared_ptr<ModelLicenseStore> licenses;
  std::shared_ptr<PluginLocks> locks;
  // Tests only: replaces the fetch over `transport`, the stall limit, the
  // retry pause unit and the free-space limit of unpacking.
  AssetFetch fetch;
  std::chrono::steady_clock::duration download_timeout = download_timing().stall;
  std::chrono::milliseconds download_retry_unit = download_timing().retry_unit;
  std::optional<std::uint64_t> unpack_free_limit;
};

// The hold the plugin's active manifest needs (engine, processor), if any.
boost::asio::awaitable<std::expected<std::optional<ChangeHold>, PluginError>>
plugin_lifecycle_change(const PluginRuntime& rt, std::string id);

// Host check, classic engine preparation (unchanged manifest when it
// fails), then restart of the sidecar.
boost::asio::awaitable<std::expected<void, PluginError>> plugin_lifecycle_start(
    const PluginRuntime& rt, PluginManifest manifest);

// The verbs' flows: "rollback failed: ..." / "remove failed: ...".
boost::asio::awaitable<std::expected<InstalledPlugin, std::string>> rollback_plugin_flow(
    PluginRuntime rt, std::string id);
boost::asio::awaitable<std::expected<void, std::string>> remove_plugin_flow(PluginRuntime rt,
                                                                            std::string id);

// The first catalog entry with this id and version, or
// "plugin <id>@<version> is not in the signed catalog" / the catalog's text.
boost::asio::awaitable<std::expected<sdk::CatalogEntry, std::string>> find_signed_catalog_entry(
    const PluginRuntime& rt, std::string id, std::string version);

}  // namespace vorel::plugins
