#pragma once

// The two wire forms: the reply envelope of every HTTP answer and the event
// frame of the events socket. Compact JSON, members in a fixed order.

#include <string>
#include <string_view>

#include "vorel/json/value.hpp"
#include "vorel/server/verb_registry.hpp"

namespace vorel::server {

struct EventMessage {
  std::string channel;  // the topic, e.g. "queue:snapshot"
  json::Value payload;
};

// {"ok":true,"data":<value>} or {"ok":false,"error":"<message>"}.
void serialize_reply_envelope(std::string& out, const VerbResult& result);
std::string reply_envelope_text(const VerbResult& result);

// {"ok":false,"error":"<message>","code":"<code>"}.
json::Value coded_failure(std::string_view message, std::string_view code);

// {"channel":"<topic>","payload":<value>}.
void serialize_event_message(std::string& out, std::string_view channel,
                             const json::Value& payload);
std::string event_message_text(const EventMessage& m);

// The frame the events socket sends in place of `missed` lost events.
inline constexpr std::string_view kLaggedChannel = "core:lagged";
std::string lagged_frame_text(std::uint64_t missed);

}  // namespace vorel::server
