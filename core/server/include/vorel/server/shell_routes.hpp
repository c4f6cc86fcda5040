#pragma once

// Configuration of the shell's own routes /v1/shell/hello, /v1/shell/gesture
// and /v1/shell/gesture/{id}. They are mounted only when the start-up gives a
// per-run shell secret; the page's bearer token never opens them.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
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

// What a channel's begin half hands to the ticket issue: the native
// action's spec (sent to the shell), the Core's payload for the completion
// (kept in the Core), and the kind.
struct PendingGesture {
  json::Value spec;
  GesturePayload payload;
  GestureKind kind = GestureKind::Reveal;
};

// Either an answer sent back at once (a reply envelope, status 200) or a
// pending gesture for which a ticket is issued.
using GestureBeginOutcome = std::variant<json::Value, PendingGesture>;

// The gesture channels' side: the begin halves of the channels (after the
// frame's gesture-channel check) and the completion of a claimed ticket.
// Installed by the start-up once the gesture channels exist.
class GestureChannels {
 public:
  virtual ~GestureChannels() = default;
  virtual boost::asio::awaitable<GestureBeginOutcome> begin(ShellSessionContext session,
                                                            std::string channel,
                                                            json::Array args) = 0;
  // Reads the shell's report (any JSON value: the routes pass objects only,
  // the in-process shell may pass the array form) and finishes the verb;
  // yields its reply envelope.
  virtual boost::asio::awaitable<json::Value> finish(ShellSessionContext session,
                                                     ClaimedGesture gesture,
                                                     json::Value report) = 0;
};

struct ShellRoutesConfig {
  // Per-run secret compared with the header x-vorel-shell; make it with
  // make_shell_secret() (32 random bytes as 64 hex digits).
  std::string secret;
  // The Core's one gesture ledger, shared with the in-process gesture service
  // (null: the server makes its own).
  std::shared_ptr<GestureLedger> ledger;
  // Null until the gesture channels are wired: every gesture channel then
  // answers "<channel>: Core's half of this gesture is not ported yet" (code
  // "not_ported"), the two library ones "the library is not wired in this
  // Core".
  std::shared_ptr<GestureChannels> channels;
  // Called with each accepted hello's (shellVersion, webview), on the
  // connection's thread; the start-up stores the pair where the application
  // information reads it. Empty: the pair is only kept by the server.
  std::function<void(const std::string& shell_version, const std::string& webview)> on_hello;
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
