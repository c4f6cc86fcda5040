/*
 * Rolls back and removes installed plugins, and holds the helpers that installing shares with
 * them. Both flows take the plugin's lock, then a change hold that depends on the active plugin's
 * kind, and keep both until they return. Rollback changes the store first and then brings the
 * sidecar in line with what is now current, while removal stops the sidecar before it touches the
 * store.
 */
#include "vorel/plugins/lifecycle.hpp"

#include "vorel/plugins/registry.hpp"
#include "vorel/runtime/blocking.hpp"

namespace vorel::plugins {

namespace asio = boost::asio;

namespace {

PluginError host_error(std::string text) {
  return PluginError{PluginError::Kind::Host, std::move(text), {}};
}

// An engine whose manifest has no engine section; its manifest goes through the host before the
// start.
bool is_classic_engine(const PluginManifest& m) {
  return m.kind == PluginKind::Engine && !m.engine;
}

}  // namespace

// Gives each id its own mutex, created on first use, so work on different plugins does not block.
// The inner lock covers only the map lookup and is released before the wait, which may be long.
asio::awaitable<runtime::AsyncMutex::Guard> PluginLocks::lock(const std::string& id) {
  std::shared_ptr<runtime::AsyncMutex> m;
  {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    // This copy keeps the mutex alive during the wait without relying on the map entry.
    m = slot;
  }
  auto guard = co_await m->lock();
  co_return guard;
}

// Decides by the version active on disk. An empty optional is a success that means no hold is
// needed: nothing compatible is active, or the kind is neither engine nor processor. A returned
// hold must be kept until the change is done.
asio::awaitable<std::expected<std::optional<ChangeHold>, PluginError>> plugin_lifecycle_change(
    const PluginRuntime& rt, std::string id) {
  auto store = rt.store;
  auto active = co_await runtime::spawn_blocking(
      *rt.rt, [&] { return active_manifest_if_compatible(store, id); });
  if (!active) co_return std::unexpected(active.error());
  if (!*active) co_return std::optional<ChangeHold>();
  if ((*active)->kind == PluginKind::Engine) {
    auto hold = co_await rt.host->begin_engine_change();
    if (!hold) co_return std::unexpected(host_error(hold.error()));
    co_return std::optional<ChangeHold>(std::move(*hold));
  }
  if ((*active)->kind == PluginKind::Processor) {
    auto hold = co_await rt.host->begin_processor_change(id);
    if (!hold) co_return std::unexpected(host_error(hold.error()));
    co_return std::optional<ChangeHold>(std::move(*hold));
  }
  co_return std::optional<ChangeHold>();
}

asio::awaitable<std::expected<void, PluginError>> plugin_lifecycle_start(const PluginRuntime& rt,
                                                                         PluginManifest manifest) {
  if (auto c = check_plugin_host_compat(manifest, rt.store.host); !c)
    co_return std::unexpected(c.error());
  PluginManifest prepared = manifest;
  if (is_classic_engine(manifest)) {
    auto p = co_await rt.host->prepare_engine_manifest(manifest);
    // A failed preparation is not an error here: the restart goes ahead with the manifest as it
    // was given.
    if (p) prepared = std::move(*p);
  }
  auto r = co_await rt.host->restart_plugin_sidecar(std::move(prepared));
  if (!r) co_return std::unexpected(host_error(r.error()));
  co_return std::expected<void, PluginError>();
}

asio::awaitable<std::expected<InstalledPlugin, std::string>> rollback_plugin_flow(PluginRuntime rt,
                                                                                  std::string id) {
  auto guard = co_await rt.locks->lock(id);
  auto fail = [](const PluginError& e) { return std::unexpected("rollback failed: " + e.text()); };
  auto hold = co_await plugin_lifecycle_change(rt, id);
  if (!hold) co_return fail(hold.error());
  auto store = rt.store;
  auto record = co_await runtime::spawn_blocking(*rt.rt, [&] { return rollback_plugin(store, id); });
  if (!record) co_return fail(record.error());
  // Read again after the rollback, because the sidecar must match the version that is current now.
  // The caller still gets the record returned by rollback_plugin.
  auto now = co_await runtime::spawn_blocking(*rt.rt, [&] { return installed_plugin(store.root, id); });
  if (!now) co_return fail(now.error());
  std::optional<PluginManifest> manifest;
  if (now->current) {
    manifest = co_await runtime::spawn_blocking(
        *rt.rt, [&] { return load_compatible_plugin(store, id, *now->current); });
  }
  // With no compatible current version, or one without an executable, a sidecar left from the
  // previous version has nothing to run for and is stopped.
  if (!manifest || !manifest->executable) {
    auto stopped = co_await rt.host->stop_plugin_sidecar(id);
    if (!stopped) co_return fail(host_error(stopped.error()));
  } else if (is_engine_v2(*manifest) &&
             !rt.host->is_sidecar_registered(id)) {
    // Started when first used.
  } else {
    auto started = co_await plugin_lifecycle_start(rt, std::move(*manifest));
    if (!started) co_return fail(started.error());
  }
  co_return std::move(*record);
}

asio::awaitable<std::expected<void, std::string>> remove_plugin_flow(PluginRuntime rt,
                                                                     std::string id) {
  auto guard = co_await rt.locks->lock(id);
  auto fail = [](const PluginError& e) { return std::unexpected("remove failed: " + e.text()); };
  auto hold = co_await plugin_lifecycle_change(rt, id);
  if (!hold) co_return fail(hold.error());
  // Stopped before the files go, so the process does not lose them while running. If stopping
  // fails, the plugin stays in the store.
  auto stopped = co_await rt.host->stop_plugin_sidecar(id);
  if (!stopped) co_return fail(host_error(stopped.error()));
  auto store = rt.store;
  auto removed = co_await runtime::spawn_blocking(*rt.rt, [&] { return remove_plugin(store, id); });
  if (!removed) co_return fail(removed.error());
  co_return std::expected<void, std::string>();
}

// Needs an exact match of both id and version and takes the first one. The entry can be moved out
// because the catalog is a local that ends with this call.
asio::awaitable<std::expected<sdk::CatalogEntry, std::string>> find_signed_catalog_entry(
    const PluginRuntime& rt, std::string id, std::string version) {
  auto catalog = co_await rt.host->load_signed_catalog();
  if (!catalog) co_return std::unexpected(catalog.error());
  for (auto& entry : catalog->plugins)
    if (entry.manifest.id == id && entry.manifest.version == version) co_return std::move(entry);
  co_return std::unexpected("plugin " + id + "@" + version + " is not in the signed catalog");
}

}  // namespace vorel::plugins
