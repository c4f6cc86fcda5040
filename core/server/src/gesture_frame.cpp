/*
 * Runs the two halves of a shell gesture. gesture_begin has the channel prepare the work, stores
 * the private payload in the session's ledger and returns a grant with a ticket id;
 * gesture_complete trades that ticket for the payload and passes it, with the shell's report, to
 * the channel's finish step. Refusals are returned as coded JSON values through the same path as
 * answers.
 */
#include "vorel/server/gesture_frame.hpp"

#include "vorel/server/envelope.hpp"

namespace vorel::server {

namespace {

json::Value refusal(std::string_view message, std::string_view code) {
  return coded_failure(message, code);
}

json::Value not_ported(std::string_view channel) {
  return refusal(std::string(channel) + ": Core's half of this gesture is not ported yet",
                 "not_ported");
}

}  // namespace

boost::asio::awaitable<json::Value> gesture_begin(ShellSessionContext session,
                                                  std::shared_ptr<GestureChannels> channels,
                                                  std::string channel, json::Array args) {
  if (!is_gesture_channel(channel)) {
    co_return refusal(channel + " is not a gesture channel", "bad_request");
  }
  GestureBeginOutcome outcome;
  if (channels) {
    outcome = co_await channels->begin(session, channel, std::move(args));
  } else if (channel == "library:reveal" || channel == "library:dragOut") {
    outcome = refusal("the library is not wired in this Core", "not_ported");
  } else {
    outcome = not_ported(channel);
  }
  // A plain JSON outcome is already the final answer, whether a refusal or a result that needs no
  // gesture, so no ticket is issued.
  if (auto* answer = std::get_if<json::Value>(&outcome)) co_return std::move(*answer);
  auto& prepared = std::get<PendingGesture>(outcome);
  // The payload stays in the ledger and the spec goes into the reply, so completion works from
  // what was stored here.
  auto issued = session.ledger->issue(session.generation, channel, std::move(prepared.payload),
                                      prepared.kind);
  if (!issued) co_return refusal(issued.error().message, issued.error().code);
  json::Object grant;
  grant.push_back("gestureId", *issued);
  grant.push_back("kind", std::string(gesture_kind_name(prepared.kind)));
  grant.push_back("spec", std::move(prepared.spec));
  grant.push_back("expiresInSec",
                  json::Value::from_u64(gesture_kind_lifetime(prepared.kind).count()));
  co_return json::Value(std::move(grant));
}

boost::asio::awaitable<json::Value> gesture_complete(ShellSessionContext session,
                                                     std::shared_ptr<GestureChannels> channels,
                                                     std::string ticket, json::Value report) {
  // Claiming comes before any work, so a repeated completion is refused. The ticket is spent even
  // if no channels are wired or finish fails.
  auto claimed = session.ledger->claim(session.generation, ticket);
  if (!claimed) co_return refusal(claimed.error().message, claimed.error().code);
  if (!channels) co_return not_ported(claimed->channel);
  co_return co_await channels->finish(session, std::move(*claimed), std::move(report));
}

}  // namespace vorel::server
