#pragma once

// The Core's log: each line is one compact JSON object
//   {"ts":"2025-01-31T09:15:02.347Z","level":"warn","msg":"...",<fields>}
// echoed to the console, kept in memory (the last 500 lines, for the
// diagnostics) and appended to <data folder>/logs/main.log. When main.log
// grows past 16 MiB it becomes main.log.1 (replacing an older one) and a new
// main.log is started. A main.log that is there but is no regular file (a
// named pipe, a socket, a link, a folder, a device) is never waited on nor
// written through: the Core then keeps no file log for the rest of the run
// and says so once on standard error.
//
// Threading: every member may be called from any thread; the file is
// written under a lock of its own. Lifetime: the file is opened with the
// first line and closed with the logger.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::storage {

enum class LogLevel : std::uint8_t { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn", "error".
std::string_view log_level_name(LogLevel level);

using LogFields = std::vector<std::pair<std::string, json::Value>>;

struct LoggerOptions {
  bool echo_to_console = true;
  std::size_t recent_capacity = 500;
  // main.log is rotated once it is larger than this.
  std::uint64_t max_file_bytes = 16ull * 1024 * 1024;
};

class Logger {
 public:
  // `base_folder` is the data folder; the log folder is its "logs".
  explicit Logger(std::filesystem::path base_folder, LoggerOptions options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Builds and writes one line. Never fails: a line that cannot reach the
  // file still reaches the console and the recent lines.
  void write_log_line(LogLevel level, std::string_view msg, const LogFields& fields);

  // The recent lines, oldest first, without line feeds.
  std::vector<std::string> recent_lines() const;
  // The recent lines numbered `cursor` and later, and the next cursor.
  std::pair<std::vector<std::string>, std::uint64_t> recent_lines_since(std::uint64_t cursor) const;
  std::uint64_t line_count() const;

  // The log folder, created on first use and remembered; on failure nothing
  // is remembered and the next call tries again. A symbolic link in its
  // place is refused (the open's error), and main.log is never opened
  // through one, so no line is written outside the data folder.
  std::expected<std::filesystem::path, IoError> logs_dir();

  // Called after each error line (outside the lock); a failure inside it is
  // contained. Replaces the previous hook; null removes it.
  void set_error_hook(std::shared_ptr<std::function<void()>> hook);

  // Last line of defence against secrets: when set, every rendered line goes
  // through it before it is written anywhere (for example to blank out a
  // token the caller knows). Keep it cheap; it runs for every line.
  void set_redaction_hook(std::function<std::string(std::string line)> hook);

  const std::filesystem::path& base_folder() const { return base_; }
  bool echo_to_console() const { return options_.echo_to_console; }

  // Renders a line without writing it (the time stamp given as text).
  static std::string render_line(std::string_view ts, LogLevel level, std::string_view msg,
                                 const LogFields& fields);
  // The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
  static std::string utc_timestamp();

 private:
  void append_to_file(const std::string& line_with_newline);
  // Called with file_mutex_ held.
  void turn_file_log_off(const std::string& kind);
  // The log folder opened without following a link; -1 when it cannot be.
  int open_logs_folder();

  const std::filesystem::path base_;
  const LoggerOptions options_;

  mutable std::mutex mutex_;
  std::deque<std::string> recent_;
  std::optional<std::filesystem::path> log_dir_;
  std::uint64_t line_count_ = 0;
  std::shared_ptr<std::function<void()>> error_hook_;
  std::shared_ptr<std::function<std::string(std::string)>> redaction_hook_;

  std::mutex file_mutex_;  // guards file_fd_ and the writes through it
  int file_fd_ = -1;       // main.log, open for appending; -1: opened with the next line
  bool file_off_ = false;  // main.log was no file: no file log for this run
};

}  // namespace vorel::storage
