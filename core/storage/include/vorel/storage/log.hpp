#pragma once

// The structured event facility of the whole program: events with a level, a
// target (the module raising it, "vorel::library::store") and typed fields.
// One process-wide subscriber receives them (the Core installs the log layer
// at start-up); before that, events go nowhere.
//
//   using namespace vorel::storage;
//   log_info("vorel::library", "library saved", {{"tracks", n}, {"path", p.string()}});
//   log_warn("vorel::plugins", "download failed", {{"error", err}});  // err.text()
//   log_info("vorel::cloud", "key stored", {{"key", redacted()}});
//
// Never pass a secret as a field: wrap it in redacted() when its presence
// matters.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace vorel::storage {

enum class EventLevel : std::uint8_t { trace, debug, info, warn, error };

// A field value that is written as the text "[redacted]".
struct Redacted {};
inline Redacted redacted() {
  return {};
}

// A value recorded through its debug text (any other kind of value).
struct DebugText {
  std::string text;
};

// A byte string, written as "[00 0f a0]".
struct LogBytes {
  std::span<const unsigned char> bytes;
};

// An error, written as its own message.
struct ErrorMessage {
  std::string text;
};

template <class T>
concept HasErrorText = requires(const T& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

class LogValue {
 public:
  using Storage = std::variant<double, std::int64_t, std::uint64_t, bool, std::string_view,
                               __int128, unsigned __int128, LogBytes, ErrorMessage, DebugText>;

  LogValue(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && sizeof(T) <= 8) LogValue(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && sizeof(T) <= 8) LogValue(T u)
      : v_(static_cast<std::uint64_t>(u)) {}
  LogValue(__int128 i) : v_(i) {}
  LogValue(unsigned __int128 u) : v_(u) {}
  LogValue(float d) : v_(static_cast<double>(d)) {}
  LogValue(double d) : v_(d) {}
  LogValue(const char* s) : v_(std::string_view(s)) {}
  LogValue(std::string_view s) : v_(s) {}
  LogValue(const std::string& s) : v_(std::string_view(s)) {}
  LogValue(const std::filesystem::path& p) : v_(std::string_view(p.native())) {}
  LogValue(LogBytes b) : v_(b) {}
  LogValue(Redacted) : v_(std::string_view("[redacted]")) {}
  LogValue(DebugText d) : v_(std::move(d)) {}
  LogValue(ErrorMessage e) : v_(std::move(e)) {}
  LogValue(const std::error_code& ec) : v_(ErrorMessage{ec.message()}) {}
  template <HasErrorText E>
  LogValue(const E& e) : v_(ErrorMessage{std::string(e.text())}) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

struct LogEvent {
  EventLevel level;
  std::string_view target;
  // Recorded as the field "message" before the other fields; absent means
  // the event carries no message.
  std::optional<std::string_view> message;
  std::span<const LogField> fields;
};

class LogSubscriber {
 public:
  virtual ~LogSubscriber() = default;
  // Cheap test made before anything else is done for an event.
  virtual bool enabled(EventLevel level, std::string_view target) const = 0;
  virtual void on_event(const LogEvent& event) = 0;
};

struct LogInstallError {
  static constexpr const char* code() { return "subscriber_already_installed"; }
  std::string text() const { return "a tracing subscriber was already installed"; }
};

// Installs the process-wide subscriber, once; a second call fails and leaves
// the first in place.
std::expected<void, LogInstallError> install_log_subscriber(
    std::shared_ptr<LogSubscriber> subscriber);

// Hands the event to the subscriber when one is installed and wants it.
void log_event(const LogEvent& event);

void log_message(EventLevel level, std::string_view target, std::string_view msg,
                 std::initializer_list<LogField> fields = {});

inline void log_trace(std::string_view target, std::string_view msg,
                      std::initializer_list<LogField> fields = {}) {
  log_message(EventLevel::trace, target, msg, fields);
}
inline void log_debug(std::string_view target, std::string_view msg,
                      std::initializer_list<LogField> fields = {}) {
  log_message(EventLevel::debug, target, msg, fields);
}
inline void log_info(std::string_view target, std::string_view msg,
                     std::initializer_list<LogField> fields = {}) {
  log_message(EventLevel::info, target, msg, fields);
}
inline void log_warn(std::string_view target, std::string_view msg,
                     std::initializer_list<LogField> fields = {}) {
  log_message(EventLevel::warn, target, msg, fields);
}
inline void log_error(std::string_view target, std::string_view msg,
                      std::initializer_list<LogField> fields = {}) {
  log_message(EventLevel::error, target, msg, fields);
}

}  // namespace vorel::storage
