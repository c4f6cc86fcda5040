#pragma once

// The subscriber that turns events into log lines of the Logger.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/storage/log.hpp"
#include "vorel/storage/logger.hpp"

namespace vorel::storage {

// trace: skipped; debug: only for the program's own targets ("vorel..."),
// info, warn, error: always.
std::optional<LogLevel> log_level_rank(EventLevel level, std::string_view target);

// Collects one event's fields: "message" becomes the line's msg (a non-string
// value as its compact JSON text), every other field a (name, JSON) pair.
class LogVisitor {
 public:
  void record_field(std::string_view name, const LogValue& value);

  void record_f64(std::string_view name, double v);
  void record_i64(std::string_view name, std::int64_t v);
  void record_u64(std::string_view name, std::uint64_t v);
  void record_i128(std::string_view name, __int128 v);
  void record_u128(std::string_view name, unsigned __int128 v);
  void record_bool(std::string_view name, bool v);
  void record_str(std::string_view name, std::string_view v);
  void record_bytes(std::string_view name, LogBytes v);
  void record_error(std::string_view name, std::string_view message);
  void record_debug(std::string_view name, std::string_view debug_text);

  std::string message;
  LogFields fields;

 private:
  void record(std::string_view name, json::Value v);
};

class LogLayer final : public LogSubscriber {
 public:
  explicit LogLayer(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  bool enabled(EventLevel level, std::string_view target) const override;
  void on_event(const LogEvent& event) override;

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace vorel::storage
