/*
 * Forwards the server's log lines to the storage log facility: write translates the level, wraps
 * each field's text in a LogValue and raises one event under the target "vorel::server".
 */
#include "log.hpp"

#include <vector>

#include "vorel/storage/log.hpp"

namespace vorel::server::log {

namespace {
storage::EventLevel level_of(Level l) {
  switch (l) {
    case Level::Debug:
      return storage::EventLevel::debug;
    case Level::Info:
      return storage::EventLevel::info;
    case Level::Warn:
      return storage::EventLevel::warn;
    case Level::Error:
      return storage::EventLevel::error;
  }
  // A level outside the four cases is logged as info rather than dropped.
  return storage::EventLevel::info;
}
}  // namespace

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::vector<storage::LogField> f;
  f.reserve(fields.size());
  for (const auto& [name, value] : fields) f.push_back({name, storage::LogValue(value)});
  storage::log_event(storage::LogEvent{level_of(level), "vorel::server", message, f});
}

}  // namespace vorel::server::log
