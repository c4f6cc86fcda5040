/*
 * Records log events in memory so that tests can look them up by message and field. The first call
 * of captured_log installs the subscriber, and later calls return the same one. Events from any
 * thread enter one list under a mutex, and the list stays until a test takes it.
 */
#pragma once

// One capturing log subscriber for the whole test program (the process-wide
// subscriber can be installed once).

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "vorel/storage/log.hpp"

namespace vorel::host::testing {

// The level of a captured event as the tests read it (trace counts as debug).
enum class Level { Debug, Info, Warn, Error };

// A captured field; values other than texts are captured as "".
struct LogField {
  std::string name;
  std::string value;
};

struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  // The first field of that name wins; the marker keeps a missing field apart from one captured as
  // empty.
  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

inline Level from_storage(storage::EventLevel l) {
  switch (l) {
    case storage::EventLevel::trace:
    case storage::EventLevel::debug:
      return Level::Debug;
    case storage::EventLevel::info:
      return Level::Info;
    case storage::EventLevel::warn:
      return Level::Warn;
    case storage::EventLevel::error:
      return Level::Error;
  }
  return Level::Info;
}

class CaptureSubscriber : public storage::LogSubscriber {
 public:
  // Read without the mutex, so set it before other threads log.
  Level min_level = Level::Debug;
  bool enabled(storage::EventLevel level, std::string_view) const override {
    // Depends on the order of Level, from Debug up to Error.
    return from_storage(level) >= min_level;
  }
  void on_event(const storage::LogEvent& e) override {
    // The texts are copied because the event holds views that need not outlive this call.
    Captured c{
        from_storage(e.level), std::string(e.target), std::string(e.message.value_or("")), {}};
    for (const auto& f : e.fields) {
      std::string value;
      if (auto* s = std::get_if<std::string_view>(&f.value.storage())) value = *s;
      c.fields.push_back({std::string(f.name), value});
    }
    std::lock_guard lk(mu_);
    events_.push_back(std::move(c));
  }
  // Empties the list, so a test can call it first to drop what earlier tests logged.
  std::vector<Captured> take() {
    std::lock_guard lk(mu_);
    auto out = std::move(events_);
    events_.clear();
    return out;
  }
  // Copies the matches and leaves the list as it is, unlike take.
  std::vector<Captured> with_message(const std::string& m) {
    std::lock_guard lk(mu_);
    std::vector<Captured> out;
    for (const auto& e : events_)
      if (e.message == m) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> events_;
};

inline CaptureSubscriber& captured_log() {
  // A local static is set up once even when threads race, and events logged before that are not
  // captured.
  static auto sub = [] {
    auto s = std::make_shared<CaptureSubscriber>();
    (void)storage::install_log_subscriber(s);
    return s;
  }();
  return *sub;
}

}  // namespace vorel::host::testing

namespace vorel::host {
using testing::Level;
}  // namespace vorel::host
