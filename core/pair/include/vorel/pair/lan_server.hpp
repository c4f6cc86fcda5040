#pragma once

// The LAN pairing server: HTTPS (TLS 1.3, HTTP/1.1) on a private address,
// with the access guard, the four pairing endpoints, the phone verb route
// (allow-list, idempotency replay memory), the phone event stream and the
// media route.
//
// Admission: connections come through the one door (vorel/door/door.hpp).
// One that has shown a paired device's access token, or a pairing request the
// pairing service took, keeps its place; the others give way to newcomers at
// the cap. While every place is held by such connections, a newcomer is
// answered 503 with Retry-After after its handshake, and the refusals are
// logged at most once a minute with how many addresses they came from.
//
// Threading: the door's accept loop and one task per connection (its own
// strand) on the runtime; blocking work (devices.json saves, file hashing)
// goes to the blocking pool. LanListenerHandle::stop() blocks its caller (never a runtime
// thread) for at most the stop grace plus a short margin.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/pair/error.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::pair {

class PairService;
struct PairTlsIdentity;

struct LanCall {
  std::string channel;
  std::string device_id;
  std::optional<std::string> idempotency_key;
};

// How the LAN server reaches the Core.
class LanCoreBridge {
 public:
  virtual ~LanCoreBridge() = default;
  // The verb's reply, or none when no handler has that name.
  virtual boost::asio::awaitable<std::optional<server::VerbResult>> invoke(LanCall call,
                                                                           json::Array args) = 0;
  virtual server::EventSubscriber subscribe() = 0;
  // The file to serve for a track; the default names none.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> media_path(
      std::string device_id, std::string track_id);
};

struct LanServerConfig {
  boost::asio::ip::tcp::endpoint bind;
  std::size_t body_limit = 8 * 1024 * 1024;  // phone routes
  bool port_fallback = true;                 // port taken: a system-chosen one
  bool allow_loopback = false;               // test programs only
  std::chrono::milliseconds handshake_timeout{10000};
  // Also bounds a kept-alive connection's wait for its next request.
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds body_timeout{60000};
  std::size_t max_connections = 64;  // the door's places
  // Per address: past it a newcomer displaces one of the address's unproven
  // connections, or is told 503 when every one of them has proved itself.
  std::size_t max_per_peer = 16;
  std::chrono::milliseconds stop_grace{500};
  std::chrono::milliseconds event_send_timeout{10000};
};

class LanListenerHandle {
 public:
  struct State;
  explicit LanListenerHandle(std::shared_ptr<State> s);
  ~LanListenerHandle();  // stops (bounded) when not stopped yet
  boost::asio::ip::tcp::endpoint local_addr() const;
  // Closes the listener and pending handshakes, lets requests in progress
  // finish within the grace, sends 1001 "shutdown" to event streams, then
  // closes every socket. Blocking, bounded; idempotent.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Binds (after the peer rule on the bind address) and serves.
std::expected<std::unique_ptr<LanListenerHandle>, PairError> start_lan_listener(
    runtime::Runtime& rt, LanServerConfig config, std::shared_ptr<PairService> service,
    const PairTlsIdentity& identity, std::shared_ptr<LanCoreBridge> bridge);

// --- request rules, exposed for tests ---

enum class PhoneVerbClass { Phone, Native, Desktop, Other };
PhoneVerbClass phone_verb_class(std::string_view verb);
bool phone_event_allowed(bool phone_scope, std::string_view topic);

struct RangeRequest {
  enum class Kind { Whole, Span, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0, last = 0;
};
RangeRequest parse_byte_range(std::optional<std::string_view> header, std::uint64_t length);

// From the first "authorization" value (none: no header).
std::optional<std::string> extract_bearer_token(std::optional<std::string_view> authorization);
// From the first "content-type" value.
bool is_json_content_type(std::optional<std::string_view> content_type);
// A lower-case UUID text (36 characters, dashes at 8, 13, 18, 23).
bool is_idempotency_key(std::string_view key);

}  // namespace vorel::pair
