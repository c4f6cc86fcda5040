/*
 * Turns the host's level and text fields into a storage event and passes it on within the same
 * call. Nothing is buffered here, so `flush_log` has nothing to do.
 */
#include "vorel/host/log.hpp"

#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace {
storage::EventLevel to_storage(Level level) {
  switch (level) {
    case Level::Debug:
      return storage::EventLevel::debug;
    case Level::Info:
      return storage::EventLevel::info;
    case Level::Warn:
      return storage::EventLevel::warn;
    case Level::Error:
      return storage::EventLevel::error;
  }
  // Reached only by a value outside the four named levels, which then logs as info.
  return storage::EventLevel::info;
}
}  // namespace

void log_event(Level level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields) {
  std::vector<storage::LogField> out;
  out.reserve(fields.size());
  for (const auto& f : fields)
    out.push_back({f.name, storage::LogValue(std::string_view(f.value))});
  storage::log_event(storage::LogEvent{to_storage(level), target, message, out});
}

void flush_log() {}

}  // namespace vorel::host
