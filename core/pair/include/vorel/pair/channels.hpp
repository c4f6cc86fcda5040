#pragma once

// The desktop's pair verbs (pair:open, pair:close, pair:decide, pair:devices,
// pair:revoke, pair:revoke-all) run against the pairing service, and the
// pairing notices turned into Core events. Thread-safe; the verbs that save
// devices.json run their service call on the runtime's blocking pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::pair {

class PairService;
struct DeviceRow;
struct PairNotice;

inline constexpr std::string_view kPairVerbs[] = {"pair:open",    "pair:close",  "pair:decide",
                                                  "pair:devices", "pair:revoke", "pair:revoke-all"};

// What the pair verbs and the notice relay share.
struct PairingHost {
  std::shared_ptr<PairService> service;
  std::string fingerprint;
  std::vector<boost::asio::ip::address> addresses;  // the LAN listener's bound address
  std::uint16_t port = 0;
};

json::Value device_view(const DeviceRow& row);
json::Value device_views(const std::vector<DeviceRow>& rows);

// None: `verb` is not one of the six.
boost::asio::awaitable<std::optional<server::VerbResult>> dispatch_pair_channel(
    runtime::Runtime& rt, std::shared_ptr<PairingHost> host, std::string verb, json::Array args);

// The event topic and payload of one notice.
std::pair<std::string, json::Value> forward_pair_notice(PairService& service,
                                                        const PairNotice& notice);

}  // namespace vorel::pair
