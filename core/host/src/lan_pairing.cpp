/*
 * Lets devices on the local network reach Core once pairing/lan.json turns it on.
 * start_lan_pairing checks the setting and the keychain, opens the pair service and its TLS
 * identity, starts the listener, registers the pair verbs and last spawns a relay from pair
 * notices to the event bus. Calls from devices go through PairForwarder into the same verb
 * registry the desktop uses. The returned handle carries the functions that end the relay and stop
 * the listener.
 */
#include "vorel/host/lan_pairing.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdlib>

#include "vorel/host/core_start.hpp"
#include "vorel/host/host_events.hpp"
#include "vorel/host/wiring_state.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/pair/channels.hpp"
#include "vorel/pair/lan_server.hpp"
#include "vorel/pair/service.hpp"
#include "vorel/pair/tls_identity.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/dispatch.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::host {

namespace {
constexpr std::uint16_t kDefaultLanPort = 47600;

// The Core's bridge: verbs through the registry, events from the bus; no media.
class PairForwarder final : public pair::LanCoreBridge {
 public:
  PairForwarder(runtime::Runtime& rt, std::shared_ptr<server::VerbRegistry> registry,
                server::EventBus events)
      : rt_(rt), registry_(std::move(registry)), events_(std::move(events)) {}

  boost::asio::awaitable<std::optional<server::VerbResult>> invoke(pair::LanCall call,
                                                                   json::Array args) override {
    server::CallContext ctx;
    ctx.channel = call.channel;
    // The pair verbs registered below test this field to refuse calls that come from a device.
    ctx.device = call.device_id;
    // The local copy lies in the coroutine frame and keeps the registry alive while the dispatch,
    // which gets it by reference, is suspended.
    auto registry = registry_;
    auto ex = rt_.executor();
    auto aw = server::verb_registry_dispatch(ex, *registry, std::move(ctx), std::move(args));
    co_return co_await std::move(aw);
  }
  server::EventSubscriber subscribe() override { return events_.subscribe(); }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<server::VerbRegistry> registry_;
  server::EventBus events_;
};
}  // namespace

std::expected<LanSetting, std::string> read_lan_setting(std::string_view text) {
  json::ParseOptions opts;
  // Without this option the parser would not hand over repeated keys, and the duplicate check
  // below could not see them.
  opts.keep_duplicate_keys = true;
  auto v = json::parse(text, opts);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_object()) return std::unexpected("invalid type: expected an object");
  LanSetting s;
  bool seen[3] = {false, false, false};
  for (const auto& [key, val] : v->as_object()) {
    int i = key == "enabled" ? 0 : key == "bind" ? 1 : key == "port" ? 2 : -1;
    // Unknown keys are skipped before the duplicate check, so they may be present and even
    // repeated.
    if (i < 0) continue;
    if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
    // Marked before the value is looked at, so a null counts as well: "bind": null followed by a
    // second "bind" is a duplicate.
    seen[i] = true;
    if (i == 0) {
      if (!val.is_bool()) return std::unexpected("invalid type for `enabled`");
      s.enabled = val.as_bool();
    } else if (i == 1) {
      if (val.is_null()) continue;
      if (!val.is_string()) return std::unexpected("invalid type for `bind`");
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address(val.as_string(), ec);
      if (ec) return std::unexpected("invalid IP address syntax");
      s.bind = a;
    } else {
      // Null means not set, as for bind, and leads to the default port later. For enabled, null is
      // an error, since it is no boolean.
      if (val.is_null()) continue;
      // The range test comes before the narrowing cast: 65535 passes, while 65536 would otherwise
      // wrap to 0.
      if (val.kind() != json::Kind::U64 || val.as_u64() > 65535)
        return std::unexpected("invalid value for `port`");
      s.port = std::uint16_t(val.as_u64());
    }
  }
  return s;
}

LanSetting read_lan_pairing_setting(const std::filesystem::path& data_dir) {
  // Three fields: anything larger is not a setting we wrote. Unreadable
  // (a pipe, a device, a folder) leaves LAN pairing off, as no file does.
  auto text = storage::read_store_file_or_none(data_dir / "pairing" / "lan.json", 1 << 20);
  // Text that is missing or not UTF-8 gives the default setting without a log line; only text that
  // fails as a setting is warned about below.
  if (!text || !json::is_valid_utf8(*text)) return {};
  auto s = read_lan_setting(*text);
  if (!s) {
    storage::log_warn(kPairGlueTarget, "pairing/lan.json is malformed; LAN pairing stays off",
                      {{"error", s.error()}});
    return {};
  }
  return *s;
}

// Registers the pair verbs all or none. The handlers share ownership of the host but hold rt by
// reference, so the runtime must outlive their registration.
std::expected<void, server::VerbRegistryError> register_pair_verbs(
    server::VerbRegistry& registry, runtime::Runtime& rt, std::shared_ptr<pair::PairingHost> host) {
  std::vector<std::string_view> added;
  for (auto name : pair::kPairVerbs) {
    auto handler = [&rt, host](server::CallContext ctx,
                               json::Array args) -> boost::asio::awaitable<server::VerbResult> {
      if (ctx.device) co_return server::verb_err("pair channels are desktop-only");
      // Copied out because the name is needed again after the await, for the message when no
      // handler answers to it.
      auto channel = ctx.channel;
      auto aw = pair::dispatch_pair_channel(rt, host, channel, std::move(args));
      auto out = co_await std::move(aw);
      if (!out) co_return server::verb_err(server::no_handler_message(channel));
      co_return std::move(*out);
    };
    if (auto r = registry.register_verb(name, std::move(handler)); !r) {
      // Takes back only what this call added. If the third name fails, the first two are removed,
      // and the third, which is not in the list, is left alone, whoever registered it.
      for (auto n : added) registry.unregister(n);
      return std::unexpected(r.error());
    }
    added.push_back(name);
  }
  return {};
}

// Stands in front of a store that may be absent. Without an inner store it reports itself
// unavailable, and the operations return not_injected instead of dereferencing null.
bool InjectedSecretStore::is_available() { return inner_ && inner_->is_available(); }
std::expected<std::optional<std::string>, storage::SecretStoreError> InjectedSecretStore::get(
    std::string_view name) {
  if (!inner_) return std::unexpected(storage::SecretStoreError::not_injected());
  return inner_->get(name);
}
std::expected<void, storage::SecretStoreError> InjectedSecretStore::set(std::string_view name,
                                                                        std::string_view value) {
  if (!inner_) return std::unexpected(storage::SecretStoreError::not_injected());
  return inner_->set(name, value);
}
std::expected<void, storage::SecretStoreError> InjectedSecretStore::delete_secret(
    std::string_view name) {
  if (!inner_) return std::unexpected(storage::SecretStoreError::not_injected());
  return inner_->delete_secret(name);
}
// Answered through get, so the secret itself is fetched. A missing secret is false, while a store
// failure stays an error and is not taken for absence.
std::expected<bool, storage::SecretStoreError> InjectedSecretStore::has(std::string_view name) {
  auto v = get(name);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

// Returns nullopt both when pairing is switched off and when the start fails; only a failure is
// logged. Neither stops Core.
std::optional<LanPairingHandle> start_lan_pairing(runtime::Runtime& rt,
                                                  const std::filesystem::path& data_dir,
                                                  std::shared_ptr<server::VerbRegistry> registry,
                                                  server::EventBus events,
                                                  std::shared_ptr<storage::SecretStore> store,
                                                  const LanTestOverrides& overrides) {
  LanSetting setting = read_lan_pairing_setting(data_dir);
  if (!setting.enabled) return std::nullopt;
  auto fail = [](const std::string& text) -> std::optional<LanPairingHandle> {
    emit_lan_pairing_failed(text);
    return std::nullopt;
  };
  if (!setting.bind) return fail("LAN pairing is on but pairing/lan.json names no bind address");
  // Checked before the folder is made, so a host without a keychain gets no pairing files from
  // this function.
  if (!store || !store->is_available())
    return fail("LAN pairing needs the OS keychain, which is not available");
  const auto folder = data_dir / "pairing";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("could not create the pairing folder: " + ec.message());
  // Replace sets the mode to owner-only, 0700, also on a folder that existed before with wider
  // rights.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  auto svc = pair::open_pair_service(folder, host_display_name(), pair::system_pair_clock(),
                                     pair::os_pair_random());
  if (!svc) return fail(svc.error().text());
  auto identity = pair::ensure_pair_tls_identity(**svc, *store);
  if (!identity) return fail(identity.error().text());
  pair::LanServerConfig cfg;
  // A setting without a port uses 47600.
  cfg.bind = boost::asio::ip::tcp::endpoint(*setting.bind, setting.port.value_or(kDefaultLanPort));
  cfg.allow_loopback = overrides.allow_loopback;
  auto bridge = std::make_shared<PairForwarder>(rt, registry, events);
  auto listener = pair::start_lan_listener(rt, cfg, *svc, *identity, bridge);
  if (!listener) return fail(listener.error().text());
  // Shared, because the stop_server closure keeps the listener beyond this function.
  std::shared_ptr<pair::LanListenerHandle> server = std::move(*listener);
  // Filled in full before the verbs are registered, since a handler may read it from then on.
  // Address and port are taken from the listener, not from the configuration, so they are the ones
  // in use.
  auto host = std::make_shared<pair::PairingHost>();
  host->service = *svc;
  host->fingerprint = identity->fingerprint;
  host->addresses = {server->local_addr().address()};
  host->port = server->local_addr().port();
  if (auto r = register_pair_verbs(*registry, rt, host); !r) {
    // The listener already runs at this point and no handle will be returned, so it has to be
    // stopped here.
    server->stop();
    return fail(server::verb_registry_error_text(r.error()));
  }
  // The notice relay.
  auto sub = std::make_shared<pair::NoticeSubscriber>((*svc)->pair_events_subscribe());
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto service = *svc;
  boost::asio::co_spawn(
      rt.executor(),
      [sub, aborted, service, events]() -> boost::asio::awaitable<void> {
        // Closed ends the relay. Any other item that is no notice goes back to this test, where an
        // abort is seen. The coroutine owns what it uses, so it does not depend on the handle
        // staying alive.
        while (!*aborted) {
          auto item = co_await sub->recv();
          if (item.kind == pair::NoticeSubscriber::Item::Kind::Closed) break;
          if (item.kind != pair::NoticeSubscriber::Item::Kind::Notice) continue;
          auto [topic, payload] = pair::forward_pair_notice(*service, item.notice);
          events.publish(topic, std::move(payload));
        }
      },
      boost::asio::detached);
  auto local = server->local_addr();
  // An IPv6 address is put in brackets, or its own colons would run into the one before the port.
  emit_lan_pairing_started(local.address().is_v6()
                               ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                               : local.address().to_string() + ":" + std::to_string(local.port()));
  LanPairingHandle handle;
  handle.registry = registry;
  handle.abort_forwarder = [sub, aborted] {
    *aborted = true;
    // The flag is set first, so a relay woken by this call finds it true and leaves instead of
    // waiting again.
    sub->interrupt();
  };
  handle.stop_server = [server] { server->stop(); };
  return handle;
}

}  // namespace vorel::host
