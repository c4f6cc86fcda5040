#pragma once

// Configuration of the shell's own routes /v1/shell/hello, /v1/shell/gesture
// and /v1/shell/gesture/{id}. They are mounted only when the start-up gives a
// per-run shell secret; the page's bearer token never opens them.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vorel/json/value.hpp"
#include "vorel/server/gesture_ledger.hpp"

namespace vorel::server {

// What the gesture routes work with after the session check.
struct ShellSessionContext {
  std::shared_ptr<GestureLedger> ledger;
  std::uint64_t generation = 0;
};

// A channel prepared for the shell: the native action's spec, what the
// finishing step needs (kept in the Core), and the kind.
struct GesturePrepared {
  json::Value spec;
  json::Value context;
  GestureKind kind = GestureKind::Reveal;
};

// Either an answer sent back at once (a reply envelope, status 200) or a
// prepared gesture for which a ticket is issued.
using GestureBeginOutcome = std::variant<json::Value, GesturePrepared>;

// The gesture channels' side: preparation of the channels the routes do not
// prepare themselves, and the finishing step of a claimed ticket. Installed by
// the start-up once the gesture channels exist.
class GestureChannels {
 public:
  virtual ~GestureChannels() = default;
  virtual boost::asio::awaitable<GestureBeginOutcome> begin(ShellSessionContext session,
                                                            std::string channel,
                                                            json::Array args) = 0;
  // Reads the report body and finishes the verb; yields its reply envelope.
  virtual boost::asio::awaitable<json::Value> finish(ShellSessionContext session,
                                                     ClaimedTicket ticket, json::Object report) = 0;
};

struct ShellRoutesConfig {
  // Per-run secret compared with the header x-vorel-shell; make it with
  // make_shell_secret() (32 random bytes as 64 hex digits).
  std::string secret;
  // The Core's one gesture ledger, shared with the in-process gesture service
  // (null: the server makes its own).
  std::shared_ptr<GestureLedger> ledger;
  // Null until the gesture channels are wired: channels the routes cannot
  // prepare themselves then answer "<channel>: Core's half of this gesture is
  // not ported yet" (code "not_ported").
  std::shared_ptr<GestureChannels> channels;
};

std::string make_shell_secret();

// The fifteen verbs that need a native action, in the order the gesture
// code recognises them.
inline constexpr std::array<std::string_view, 15> kGestureChannels = {
    "storage:choose-location",
    "storage:restart-to-apply",
    "update:install",
    "adapters:import-from-dialog",
    "adapters:run-compatibility-proof",
    "adapters:reveal",
    "adapters:reveal-compatibility-proof",
    "library:reveal",
    "stems:reveal",
    "library:dragOut",
    "stems:drag-out",
    "stems:export",
    "processors:export-benchmark",
    "feedback:open",
    "training:scanFolder",
};

// True for a name in kGestureChannels.
bool is_gesture_channel(std::string_view channel);

}  // namespace vorel::server
