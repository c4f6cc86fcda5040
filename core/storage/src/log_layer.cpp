/*
 * Turns log events into lines for the logger. An event first gets a rank from its level and
 * target, and one without a rank is dropped. Its message and fields then pass through a visitor,
 * which converts each value to JSON and keeps the message text apart from the other fields, before
 * both go to the logger. A per-thread flag spans this work.
 */
#include "vorel/storage/log_layer.hpp"

#include <charconv>
#include <variant>

#include "vorel/json/json.hpp"

namespace vorel::storage {

namespace {

thread_local bool t_writing = false;

// Digits come out lowest first, so 120 collects "021" and is reversed at the end. Zero needs its
// own case because the loop would leave the text empty.
std::string u128_to_string(unsigned __int128 u) {
  if (u == 0) return "0";
  std::string digits;
  while (u > 0) {
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

// For -5 the negative branch computes -(-4) + 1 = 5 and puts the sign in front.
std::string i128_to_string(__int128 v) {
  if (v >= 0) return u128_to_string(static_cast<unsigned __int128>(v));
  // -(v + 1) + 1 stays in range for the most negative value.
  return "-" + u128_to_string(static_cast<unsigned __int128>(-(v + 1)) + 1);
}

}  // namespace

// Debug events pass only when the target begins with "vorel". This is a plain prefix test, so
// "vorelx" passes too.
std::optional<LogLevel> log_level_rank(EventLevel level, std::string_view target) {
  switch (level) {
    case EventLevel::trace:
      return std::nullopt;
    case EventLevel::debug:
      if (target.starts_with("vorel")) return LogLevel::debug;
      return std::nullopt;
    case EventLevel::info:
      return LogLevel::info;
    case EventLevel::warn:
      return LogLevel::warn;
    case EventLevel::error:
      return LogLevel::error;
  }
  return std::nullopt;
}

// A string message is moved in as it is, while any other type becomes compact JSON text. A later
// "message" replaces an earlier one, but other repeated names are all kept in order.
void LogVisitor::record(std::string_view name, json::Value v) {
  if (name == "message") {
    message = v.is_string() ? std::move(v.as_string()) : json::to_compact_string(v);
    return;
  }
  fields.emplace_back(std::string(name), std::move(v));
}

void LogVisitor::record_f64(std::string_view name, double v) {
  record(name, json::Value(v));
}
void LogVisitor::record_i64(std::string_view name, std::int64_t v) {
  record(name, json::Value::from_i64(v));
}
void LogVisitor::record_u64(std::string_view name, std::uint64_t v) {
  record(name, json::Value::from_u64(v));
}
// Goes out as decimal text because the 64-bit factories cannot hold the full range.
void LogVisitor::record_i128(std::string_view name, __int128 v) {
  record(name, json::Value(i128_to_string(v)));
}
void LogVisitor::record_u128(std::string_view name, unsigned __int128 v) {
  record(name, json::Value(u128_to_string(v)));
}
void LogVisitor::record_bool(std::string_view name, bool v) {
  record(name, json::Value(v));
}
void LogVisitor::record_str(std::string_view name, std::string_view v) {
  record(name, json::Value(v));
}
// Bytes 0x0a and 0xff give "[0a ff]", and no bytes give "[]".
void LogVisitor::record_bytes(std::string_view name, LogBytes v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "[";
  bool first = true;
  for (unsigned char b : v.bytes) {
    if (!first) text += ' ';
    first = false;
    text += kHex[b >> 4];
    text += kHex[b & 0x0f];
  }
  text += ']';
  record(name, json::Value(std::move(text)));
}
void LogVisitor::record_error(std::string_view name, std::string_view message_text) {
  record(name, json::Value(message_text));
}
void LogVisitor::record_debug(std::string_view name, std::string_view debug_text) {
  record(name, json::Value(debug_text));
}

// The type tests run at compile time. An alternative not named here lands in the last branch and
// must have a text member to compile.
void LogVisitor::record_field(std::string_view name, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>)
          record_f64(name, v);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          record_i64(name, v);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          record_u64(name, v);
        else if constexpr (std::is_same_v<T, bool>)
          record_bool(name, v);
        else if constexpr (std::is_same_v<T, std::string_view>)
          record_str(name, v);
        else if constexpr (std::is_same_v<T, __int128>)
          record_i128(name, v);
        else if constexpr (std::is_same_v<T, unsigned __int128>)
          record_u128(name, v);
        else if constexpr (std::is_same_v<T, LogBytes>)
          record_bytes(name, v);
        else if constexpr (std::is_same_v<T, ErrorMessage>)
          record_error(name, v.text);
        else
          record_debug(name, v.text);
      },
      value.storage());
}

bool LogLayer::enabled(EventLevel level, std::string_view target) const {
  return log_level_rank(level, target).has_value();
}

void LogLayer::on_event(const LogEvent& event) {
  auto rank = log_level_rank(event.level, event.target);
  if (!rank) return;
  // An event raised while this thread writes a line (from the file system
  // code or the error hook) is dropped, so the logger never re-enters itself.
  if (t_writing) return;
  t_writing = true;
  // Swallowing every exception ensures the flag is cleared below; otherwise one throw would
  // silence this thread's later events.
  try {
    LogVisitor visitor;
    if (event.message) visitor.record_str("message", *event.message);
    // Fields follow the event's own message, so a field named "message" overrides it.
    for (const auto& f : event.fields) visitor.record_field(f.name, f.value);
    logger_->write_log_line(*rank, visitor.message, visitor.fields);
  } catch (...) {
  }
  t_writing = false;
}

}  // namespace vorel::storage
