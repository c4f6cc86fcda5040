#pragma once

// The host's events, written through the process-wide event facility of the
// storage module (the Core installs its log layer at start-up). Field
// values are texts here; the subscriber decides what reaches the log.

#include <string>
#include <string_view>
#include <vector>

namespace vorel::host {

enum class Level { Debug, Info, Warn, Error };

struct LogField {
  std::string name;
  std::string value;
};

void log_event(Level level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields = {});

// The log is written synchronously line by line; this is where anything
// buffered would be pushed out before the process ends.
void flush_log();

}  // namespace vorel::host
