#include "vorel/host/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vorel::host {
namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<LogSubscriber> subscriber;
  bool installed = false;
};

Global& global() {
  static Global g;
  return g;
}

// Without a subscriber, only warnings and errors reach standard error.
bool fallback_enabled(Level level) {
  return level >= Level::Warn;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

bool install_log_subscriber(std::shared_ptr<LogSubscriber> subscriber) {
  std::lock_guard lk(global().mu);
  if (global().installed) return false;
  global().installed = true;
  global().subscriber = std::move(subscriber);
  return true;
}

std::shared_ptr<LogSubscriber> installed_log_subscriber() {
  std::lock_guard lk(global().mu);
  return global().subscriber;
}

bool log_enabled(Level level) {
  auto sub = installed_log_subscriber();
  return sub ? sub->enabled(level) : fallback_enabled(level);
}

void log_event(Level level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields) {
  auto sub = installed_log_subscriber();
  if (sub) {
    if (sub->enabled(level)) sub->write(LogEvent{level, target, message, fields});
    return;
  }
  if (!fallback_enabled(level)) return;
  std::string line = "vorel: ";
  line += level_name(level);
  line += " ";
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += " ";
    line += f.name;
    line += "=";
    line += f.value;
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void flush_log() {
  if (auto sub = installed_log_subscriber()) sub->flush();
}

}  // namespace vorel::host
