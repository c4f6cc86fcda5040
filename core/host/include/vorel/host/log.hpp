#pragma once

// The process-wide event subscriber of the host and the desktop code. Events
// carry a level, a target (the emitting module), a message and named fields.
// The Core start-up installs the one subscriber that writes them to the
// Core's log; before that, and after a refused installation, events go to
// standard error when their level is at least the fallback level.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::host {

enum class Level { Debug, Info, Warn, Error };

std::string_view level_name(Level level);

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<LogField>& fields;
};

class LogSubscriber {
 public:
  virtual ~LogSubscriber() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void write(const LogEvent& event) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide subscriber. Installation succeeds at most once
// per process: a later call returns false and changes nothing.
bool install_log_subscriber(std::shared_ptr<LogSubscriber> subscriber);
std::shared_ptr<LogSubscriber> installed_log_subscriber();

// True when an event of this level would be written anywhere; an emitter
// checks it before formatting its fields.
bool log_enabled(Level level);

void log_event(Level level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields = {});

// Flushes the installed subscriber (the exit sequence calls it last).
void flush_log();

}  // namespace vorel::host
