/*
 * Renders verb results and events as compact JSON text. The serialize functions append to a
 * caller's string without clearing it, and the text functions wrap them with a fresh buffer, so
 * both routes give the same bytes.
 */
#include "vorel/server/envelope.hpp"

#include "vorel/json/json.hpp"

namespace vorel::server {

void serialize_reply_envelope(std::string& out, const VerbResult& result) {
  if (result) {
    out += "{\"ok\":true,\"data\":";
    json::write_compact(out, *result);
  } else {
    out += "{\"ok\":false,\"error\":";
    json::write_string(out, result.error());
  }
  out += '}';
}

std::string reply_envelope_text(const VerbResult& result) {
  std::string out;
  out.reserve(128);
  serialize_reply_envelope(out, result);
  return out;
}

// Builds a failure as a JSON value, not text, because the code needs a third key that
// serialize_reply_envelope does not write.
json::Value coded_failure(std::string_view message, std::string_view code) {
  json::Object o;
  o.push_back("ok", false);
  o.push_back("error", std::string(message));
  o.push_back("code", std::string(code));
  return o;
}

void serialize_event_message(std::string& out, std::string_view channel,
                             const json::Value& payload) {
  out += "{\"channel\":";
  json::write_string(out, channel);
  out += ",\"payload\":";
  json::write_compact(out, payload);
  out += '}';
}

std::string event_message_text(const EventMessage& m) {
  std::string out;
  out.reserve(128);
  serialize_event_message(out, m.channel, m.payload);
  return out;
}

// Reports the count of missed events as an ordinary event on kLaggedChannel, so it has the same
// channel and payload shape as other event messages.
std::string lagged_frame_text(std::uint64_t missed) {
  json::Object p;
  p.push_back("missed", json::Value::from_u64(missed));
  std::string out;
  serialize_event_message(out, kLaggedChannel, json::Value(std::move(p)));
  return out;
}

}  // namespace vorel::server
