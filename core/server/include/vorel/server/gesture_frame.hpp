#pragma once

// The two halves of a gesture on the Core's side, shared by the shell routes
// (shells outside the process) and the desktop shell (in the process):
// begin prepares the channel and issues a one-use ticket under the session;
// complete claims the ticket and finishes the verb with the shell's report.
// Both run on the runtime; the ledger serialises them.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "vorel/json/value.hpp"
#include "vorel/server/shell_routes.hpp"

namespace vorel::server {

// A grant {gestureId, kind, spec, expiresInSec}, or a reply envelope
// ({ok: false, error, code}) when the gesture is refused. `channels` may be
// null: every channel then answers "not ported" (the library ones "not
// wired").
boost::asio::awaitable<json::Value> gesture_begin(ShellSessionContext session,
                                                  std::shared_ptr<GestureChannels> channels,
                                                  std::string channel, json::Array args);

// The verb's reply envelope for the report, or the ledger's refusal.
boost::asio::awaitable<json::Value> gesture_complete(ShellSessionContext session,
                                                     std::shared_ptr<GestureChannels> channels,
                                                     std::string ticket, json::Value report);

}  // namespace vorel::server
