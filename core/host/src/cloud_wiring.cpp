/*
 * Builds the cloud, local-model and text-assist services over one HTTP transport and registers the
 * cloud verbs that call them. The services live in one shared record, and each verb handler holds
 * a reference to it. The cloud host also gets a query that scans the installed plugins to learn
 * which providers have an adapter.
 */
#include "vorel/host/cloud_wiring.hpp"

#include "vorel/cloud/generate.hpp"
#include "vorel/cloud/host.hpp"
#include "vorel/cloud/local.hpp"
#include "vorel/cloud/registry.hpp"
#include "vorel/cloud/verbs.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/lan_pairing.hpp"
#include "vorel/host/plugin_roots.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/http_client.hpp"

namespace vorel::host {

namespace asio = boost::asio;

// Collects the providers of plugins that have a current version, load as compatible, and are
// accepted by cloud_adapter_of_plugin. A plugin that misses one of these is skipped; unresolved
// roots give an empty set.
std::set<contract::CloudProviderId> installed_cloud_providers(const CoreIdentity& identity,
                                                              const storage::DataDirConfig& data_dir) {
  std::set<contract::CloudProviderId> out;
  try {
    auto roots = resolve_plugin_roots(identity, data_dir);
    if (!roots) return out;
    for (const auto& plugin : plugins::list_installed_plugins(roots->store)) {
      if (!plugin.current) continue;
      auto manifest = plugins::load_compatible_plugin(roots->store, plugin.id, *plugin.current);
      if (!manifest || !manifest->cloud_provider) continue;
      if (auto p = cloud::cloud_adapter_of_plugin(
              plugin.id, json::enum_text(manifest->kind),
              contract::cloud_provider_text(manifest->cloud_provider->id)))
        out.insert(*p);
    }
  } catch (...) {
    // An exception midway also drops the providers already found, so callers get a full scan or
    // nothing.
    out.clear();
  }
  return out;
}

std::expected<void, std::string> register_cloud_and_assist_channels(VerbRegistrar& verbs,
                                                                    const CoreHandles& core) {
  runtime::Runtime& rt = *core.rt;
  std::shared_ptr<const cloud::CloudServices> services;
  // Without HTTP clients, services stays null; the verbs are registered all the same and pass that
  // null on to call_cloud_verb.
  if (auto client = storage::build_http_clients(rt.executor())) {
    std::shared_ptr<storage::HttpTransport> transport = *client;
    // The host's own secret store is used when it has one; otherwise a wrapper around no store
    // stands in, so secrets itself is never null.
    std::shared_ptr<storage::SecretStore> secrets =
        core.host && core.host->options.secret_store
            ? core.host->options.secret_store
            : std::make_shared<InjectedSecretStore>(nullptr);
    // The probe lists the plugins afresh for every host operation.
    cloud::AdapterQuery adapters = [&rt, identity = core.identity, data_dir = core.data_dir]()
        -> asio::awaitable<std::set<contract::CloudProviderId>> {
      try {
        // The scan loads plugin manifests, so it runs as blocking work and not on the executor. If
        // it throws, the query answers with an empty set.
        co_return co_await runtime::spawn_blocking(
            rt, [&] { return installed_cloud_providers(identity, data_dir); });
      } catch (...) {
      }
      co_return std::set<contract::CloudProviderId>{};
    };
    auto store = std::make_shared<cloud::CloudSettingsStore>(rt, core.default_data_dir);
    auto local_store =
        std::make_shared<cloud::LocalSettingsStore>(rt, core.default_data_dir / "local-model.json");
    auto host = std::make_shared<cloud::CloudHost>(
        rt, store, secrets, transport, std::move(adapters),
        cloud::cloud_endpoints_from_env(storage::endpoint_settings_from_env()));
    auto local = std::make_shared<cloud::LocalModelService>(local_store, transport);
    auto assist = std::make_shared<cloud::TextAssistService>(host, local, transport);
    services = std::make_shared<const cloud::CloudServices>(cloud::CloudServices{host, local, assist});
  }
  for (std::string_view name : cloud::kCloudVerbNames) {
    auto added = verbs.add(name, [name, services](server::CallContext, json::Array args) {
      return cloud::call_cloud_verb(name, services, std::move(args));
    });
    // The first refused name ends the registration with its error; names added before it are not
    // taken back here.
    if (!added) return added;
  }
  return {};
}

}  // namespace vorel::host
