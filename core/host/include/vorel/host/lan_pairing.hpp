#pragma once

// The Core's side of LAN pairing: the setting pairing/lan.json, the start of
// the LAN server (logged; never fails the Core's start), the six desktop
// pair verbs, the bridge through which phones reach the Core's verbs and
// events (PairForwarder), and the forwarding secret store.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/server/error.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/verb_registry.hpp"
#include "vorel/storage/secret_store.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::pair {
struct PairingHost;
struct LanServerConfig;
}  // namespace vorel::pair

namespace vorel::host {

struct LanPairingHandle;

struct LanSetting {
  bool enabled = false;
  std::optional<boost::asio::ip::address> bind;
  std::optional<std::uint16_t> port;
};

// Reads the text of lan.json (an object; every key optional, a key twice,
// null `enabled`, a bad address or port, or trailing text is a failure).
std::expected<LanSetting, std::string> read_lan_setting(std::string_view text);
// Missing or unreadable: off, silently; malformed: off with the warning
// "pairing/lan.json is malformed; LAN pairing stays off".
LanSetting read_lan_pairing_setting(const std::filesystem::path& data_dir);


// Registers the six pair verbs in order; a refusal removes those added before it.
std::expected<void, server::VerbRegistryError> register_pair_verbs(
    server::VerbRegistry& registry, runtime::Runtime& rt, std::shared_ptr<pair::PairingHost> host);

// Forwards every call to the injected store; with none, "no secret store was injected".
class InjectedSecretStore final : public storage::SecretStore {
 public:
  explicit InjectedSecretStore(std::shared_ptr<storage::SecretStore> inner) : inner_(std::move(inner)) {}
  bool is_available() override;
  std::expected<std::optional<std::string>, storage::SecretStoreError> get(std::string_view name) override;
  std::expected<void, storage::SecretStoreError> set(std::string_view name, std::string_view value) override;
  std::expected<void, storage::SecretStoreError> delete_secret(std::string_view name) override;
  std::expected<bool, storage::SecretStoreError> has(std::string_view name) override;

 private:
  std::shared_ptr<storage::SecretStore> inner_;
};

// Test-only adjustments of the LAN server (loopback peers, short limits);
// the release program passes none.
struct LanTestOverrides {
  bool allow_loopback = false;
};

// The LAN start step: reads the setting and, when enabled, opens the pairing
// service, ensures the TLS identity, binds, registers the pair verbs and
// relays pairing notices. Logs "LAN pairing listener started" or the
// failure; none when off or failed. Blocks its thread (secret store, files).
std::optional<LanPairingHandle> start_lan_pairing(runtime::Runtime& rt,
                                                  const std::filesystem::path& data_dir,
                                                  std::shared_ptr<server::VerbRegistry> registry,
                                                  server::EventBus events,
                                                  std::shared_ptr<storage::SecretStore> store,
                                                  const LanTestOverrides& overrides = {});

}  // namespace vorel::host
