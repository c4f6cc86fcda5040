#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "vorel/json/json.hpp"

namespace vorel::server::log {

namespace {
std::string_view level_name(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}
std::mutex g_mutex;
}  // namespace

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::string line = "{\"ts\":";
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(ms));
  json::write_string(line, stamp);
  line += ",\"level\":";
  json::write_string(line, level_name(level));
  line += ",\"target\":\"vorel::server\",\"msg\":";
  json::write_string(line, message);
  for (const auto& [k, v] : fields) {
    line += ',';
    json::write_string(line, k);
    line += ':';
    json::write_string(line, v);
  }
  line += "}\n";
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vorel::server::log
