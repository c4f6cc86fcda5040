#include "vorel/storage/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "vorel/json/json.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::storage {

namespace {

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// What lies at `name` in `dir` when it is there but is no regular file: "a
// symbolic link", "a folder", "a named pipe", "a socket" or "a device";
// empty for a regular file or nothing at all.
std::string non_file_kind(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

Logger::Logger(std::filesystem::path base_folder, LoggerOptions options)
    : base_(std::move(base_folder)), options_(options) {}

Logger::~Logger() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::string Logger::utc_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::gmtime_r(&now.tv_sec, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  return buf;
}

std::string Logger::render_line(std::string_view ts, LogLevel level, std::string_view msg,
                                const LogFields& fields) {
  // ts, level and msg come first; a field of an existing name replaces that
  // entry's value in place, a new name is appended.
  std::vector<std::pair<std::string_view, const json::Value*>> entries;
  json::Value ts_value{ts}, level_value{log_level_name(level)}, msg_value{msg};
  entries.reserve(3 + fields.size());
  entries.emplace_back("ts", &ts_value);
  entries.emplace_back("level", &level_value);
  entries.emplace_back("msg", &msg_value);
  for (const auto& [name, value] : fields) {
    bool replaced = false;
    for (auto& e : entries) {
      if (e.first == name) {
        e.second = &value;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(name, &value);
  }
  std::string line;
  line.reserve(96 + 32 * fields.size());
  line += '{';
  bool first = true;
  for (const auto& [name, value] : entries) {
    if (!first) line += ',';
    first = false;
    json::write_string(line, name);
    line += ':';
    json::write_compact(line, *value);
  }
  line += '}';
  return line;
}

std::expected<std::filesystem::path, IoError> Logger::logs_dir() {
  {
    std::lock_guard lock(mutex_);
    if (log_dir_) return *log_dir_;
  }
  std::filesystem::path dir = base_ / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{ec, ec.message()});
  // A link in its place would carry the lines out of the data folder.
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  ::close(fd);
  std::lock_guard lock(mutex_);
  log_dir_ = dir;
  return dir;
}

int Logger::open_logs_folder() {
  auto dir = logs_dir();
  if (!dir) return -1;
  // Opened anew each time: the folder may have been swapped for a link
  // since it was first checked.
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  return ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void Logger::set_error_hook(std::shared_ptr<std::function<void()>> hook) {
  std::shared_ptr<std::function<void()>> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(error_hook_, std::move(hook));
  }
  // The old hook is released outside the lock.
}

void Logger::set_redaction_hook(std::function<std::string(std::string)> hook) {
  std::lock_guard lock(mutex_);
  redaction_hook_ =
      hook ? std::make_shared<std::function<std::string(std::string)>>(std::move(hook)) : nullptr;
}

void Logger::append_to_file(const std::string& line_with_newline) {
  std::lock_guard lock(file_mutex_);
  if (file_off_) return;
  if (file_fd_ < 0) {
    const int dir_fd = open_logs_folder();
    if (dir_fd < 0) return;
    // O_NONBLOCK: a named pipe put in the log's place would hold the open
    // until a reader comes, and with it every thread that logs.
    file_fd_ = ::openat(dir_fd, "main.log",
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0600);
    if (file_fd_ >= 0 && !settle_regular_file(file_fd_)) {
      ::close(file_fd_);
      file_fd_ = -1;
    }
    std::string kind;
    if (file_fd_ < 0) kind = non_file_kind(dir_fd, "main.log");
    ::close(dir_fd);
    if (file_fd_ < 0) {
      // Anything else (no room, no permission) may pass: the next line tries again.
      if (!kind.empty()) turn_file_log_off(kind);
      return;
    }
  }
  write_all(file_fd_, line_with_newline);
  struct stat st {};
  if (::fstat(file_fd_, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) <= options_.max_file_bytes)
    return;
  const int dir_fd = open_logs_folder();
  if (dir_fd < 0) return;
  // Rename only the file this descriptor writes: another logger on the same
  // folder may have rotated it already.
  struct stat now {};
  if (::fstatat(dir_fd, "main.log", &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
      now.st_dev == st.st_dev)
    ::renameat(dir_fd, "main.log", dir_fd, "main.log.1");
  ::close(dir_fd);
  ::close(file_fd_);
  file_fd_ = -1;
}

void Logger::turn_file_log_off(const std::string& kind) {
  file_off_ = true;
  // Said once, where the person who started the Core sees it: the log
  // itself cannot carry it.
  write_all(STDERR_FILENO, "vorel: " + (base_ / "logs" / "main.log").string() + " is " + kind +
                               ", not a file; this run keeps no file log\n");
}

void Logger::write_log_line(LogLevel level, std::string_view msg, const LogFields& fields) {
  try {
    std::string line = render_line(utc_timestamp(), level, msg, fields);
    std::shared_ptr<std::function<std::string(std::string)>> redact;
    {
      std::lock_guard lock(mutex_);
      redact = redaction_hook_;
    }
    if (redact) {
      try {
        line = (*redact)(std::move(line));
      } catch (...) {
        return;  // a line that could not be cleaned is not written at all
      }
    }
    std::string with_newline = line + '\n';
    if (options_.echo_to_console)
      write_all(level == LogLevel::error ? STDERR_FILENO : STDOUT_FILENO, with_newline);

    std::shared_ptr<std::function<void()>> hook;
    {
      std::lock_guard lock(mutex_);
      recent_.push_back(std::move(line));
      ++line_count_;
      while (recent_.size() > options_.recent_capacity) recent_.pop_front();
      hook = error_hook_;
    }
    append_to_file(with_newline);
    if (level == LogLevel::error && hook && *hook) {
      try {
        (*hook)();
      } catch (...) {
      }
    }
  } catch (...) {
    // A log line never takes its caller down (allocation failures included).
  }
}

std::vector<std::string> Logger::recent_lines() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

std::pair<std::vector<std::string>, std::uint64_t> Logger::recent_lines_since(
    std::uint64_t cursor) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (cursor < line_count_) {
    std::uint64_t want = std::min<std::uint64_t>(recent_.size(), line_count_ - cursor);
    out.assign(recent_.end() - static_cast<std::ptrdiff_t>(want), recent_.end());
  }
  return {std::move(out), line_count_};
}

std::uint64_t Logger::line_count() const {
  std::lock_guard lock(mutex_);
  return line_count_;
}

}  // namespace vorel::storage
