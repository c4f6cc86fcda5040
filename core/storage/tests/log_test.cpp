/*
 * Follows a log event from typed values to a line of JSON and on to its destinations. LogLayer
 * filters by level and target, LogVisitor turns values into fields, and Logger renders the line,
 * passes it through the redaction hook, keeps it in memory and appends it to logs/main.log. The
 * tests read the lines back from memory or from that file, and several block the file to show that
 * memory still gets them. Standard error, the descriptor limit and the subscriber belong to the
 * whole process, so tests that touch them affect whatever runs beside them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "test_util.hpp"
#include "vorel/json/json.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/log_layer.hpp"
#include "vorel/storage/logger.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"

namespace vorel::storage {
namespace {

using test::read_file;
using test::TempDir;

LoggerOptions quiet() {
  return {.echo_to_console = false};
}

// The line without its time stamp, which varies.
std::string without_ts(const std::string& line) {
  // Matches only when ts is the first entry of the line; the replacement puts back the opening
  // brace that the match takes away.
  static const std::regex ts(R"(^\{"ts":"[^"]*",)");
  return std::regex_replace(line, ts, "{");
}

TEST(LoggerLine, ExampleLayout) {
  // The path holds single backslashes once the C++ escapes are read; the expected raw string shows
  // them doubled by JSON.
  LogFields fields{{"attempt", json::Value(2)}, {"path", json::Value("C:\\Users\\a\\song.wav")}};
  EXPECT_EQ(
      Logger::render_line("2025-01-31T09:15:02.347Z", LogLevel::warn, "example message", fields),
      R"({"ts":"2025-01-31T09:15:02.347Z","level":"warn","msg":"example message",)"
      R"("attempt":2,"path":"C:\\Users\\a\\song.wav"})");
}

// A field named like a fixed entry takes over its value in place, so ts and msg stay in front. The
// second "a" changes the value from 1 to 3 but keeps the position before "b".
TEST(LoggerLine, FieldsReplaceFixedEntriesAndRepeatsKeepFirstPosition) {
  LogFields fields{{"a", json::Value(1)},
                   {"msg", json::Value("from field")},
                   {"ts", json::Value("T")},
                   {"b", json::Value(true)},
                   {"a", json::Value(3)}};
  EXPECT_EQ(Logger::render_line("X", LogLevel::info, "message", fields),
            R"({"ts":"T","level":"info","msg":"from field","a":3,"b":true})");
}

TEST(LoggerLine, EscapesControlsButNotUnicode) {
  std::string msg = "line\nbreak \"q\" \\ tab\t \x01 \x1f caf\xC3\xA9 \xE2\x80\xA8";
  EXPECT_EQ(
      Logger::render_line("T", LogLevel::error, msg, {}),
      "{\"ts\":\"T\",\"level\":\"error\",\"msg\":\"line\\nbreak \\\"q\\\" \\\\ tab\\t \\u0001 "
      "\\u001f caf\xC3\xA9 \xE2\x80\xA8\"}");
}

TEST(LoggerTimestamp, UtcWithMilliseconds) {
  std::string ts = Logger::utc_timestamp();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << ts;
}

TEST(LogVisitor, ValueKinds) {
  LogVisitor v;
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // A type with a text() method is recorded as the string which that method returns.
  struct Failure {
    std::string text() const { return "disk full"; }
  };
  v.record_field("f", LogValue(1.5));
  // A whole double keeps its ".0", so a reader can still tell it from an integer such as -7.
  v.record_field("whole", LogValue(120.0));
  // JSON has no notation for NaN or infinity, so both are written as null to keep the line
  // readable by a parser.
  v.record_field("nan", LogValue(std::nan("")));
  v.record_field("inf", LogValue(INFINITY));
  v.record_field("neg", LogValue(-7));
  // The largest unsigned 64-bit value, 2^64 - 1, does not fit a signed integer and must not come
  // out negative.
  v.record_field("big", LogValue(std::uint64_t{18446744073709551615ull}));
  v.record_field("flag", LogValue(false));
  v.record_field("s", LogValue("text"));
  // 128-bit values are written as strings of decimal digits: here -(2^100), and 2^127 below. The
  // minus comes from a multiplication, so no negative number is shifted.
  v.record_field("i128", LogValue(static_cast<__int128>(-1) * (static_cast<__int128>(1) << 100)));
  v.record_field("u128", LogValue(static_cast<unsigned __int128>(1) << 127));
  v.record_field("bytes", LogValue(LogBytes{bytes}));
  v.record_field("nobytes", LogValue(LogBytes{}));
  v.record_field("err", LogValue(Failure{}));
  v.record_field("dbg", LogValue(DebugText{"Some(3)"}));
  v.record_field("secret", LogValue(redacted()));
  EXPECT_EQ(
      without_ts(Logger::render_line("T", LogLevel::info, v.message, v.fields)),
      R"({"level":"info","msg":"","f":1.5,"whole":120.0,"nan":null,"inf":null,"neg":-7,)"
      R"("big":18446744073709551615,"flag":false,"s":"text",)"
      R"("i128":"-1267650600228229401496703205376","u128":"170141183460469231731687303715884105728",)"
      R"x("bytes":"[00 0f a0 ff]","nobytes":"[]","err":"disk full","dbg":"Some(3)","secret":"[redacted]"})x");
}

TEST(LogVisitor, MessageFieldBecomesTheMessage) {
  LogVisitor a;
  // The name "message" is routed to the visitor's message and not to its fields; a later value
  // replaces an earlier one, and numbers and booleans become text.
  a.record_field("message", LogValue("first"));
  a.record_field("message", LogValue("second"));
  EXPECT_EQ(a.message, "second");
  EXPECT_TRUE(a.fields.empty());
  LogVisitor b;
  b.record_field("message", LogValue(42));
  EXPECT_EQ(b.message, "42");
  LogVisitor c;
  c.record_field("message", LogValue(true));
  EXPECT_EQ(c.message, "true");
}

TEST(LogLevelRank, Table) {
  // Trace is dropped even for the program's own targets. Debug passes for "vorel" and for names
  // below it, but not for the shorter "vore" or for "curl"; info, warn and error need no matching
  // target, and even an empty one will do.
  EXPECT_FALSE(log_level_rank(EventLevel::trace, "vorel::x"));
  EXPECT_EQ(log_level_rank(EventLevel::debug, "vorel::library"), LogLevel::debug);
  EXPECT_EQ(log_level_rank(EventLevel::debug, "vorel"), LogLevel::debug);
  EXPECT_FALSE(log_level_rank(EventLevel::debug, "vore"));
  EXPECT_FALSE(log_level_rank(EventLevel::debug, "curl"));
  EXPECT_EQ(log_level_rank(EventLevel::info, "curl"), LogLevel::info);
  EXPECT_EQ(log_level_rank(EventLevel::warn, ""), LogLevel::warn);
  EXPECT_EQ(log_level_rank(EventLevel::error, "x"), LogLevel::error);
}

TEST(Logger, RecentLinesKeepTheLast500) {
  TempDir dir;
  Logger logger(dir.path(), quiet());
  // Lines "0" to "500" are 501 in all, one more than memory keeps, so "0" falls out and "1"
  // becomes the oldest.
  for (int i = 0; i < 501; ++i) logger.write_log_line(LogLevel::info, std::to_string(i), {});
  auto recent = logger.recent_lines();
  ASSERT_EQ(recent.size(), 500u);
  EXPECT_NE(recent.front().find("\"msg\":\"1\""), std::string::npos);
  EXPECT_NE(recent.back().find("\"msg\":\"500\""), std::string::npos);
  // The count includes lines that memory has already dropped, which lets it serve as a position
  // for recent_lines_since.
  EXPECT_EQ(logger.line_count(), 501u);

  // The argument is the number of lines already seen: after 499 there remain "499" and "500", and
  // the returned 501 is the position to ask from next time.
  auto [last_two, next] = logger.recent_lines_since(499);
  EXPECT_EQ(next, 501u);
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_NE(last_two[0].find("\"msg\":\"499\""), std::string::npos);
  // Asking from before the oldest kept line gives what is left, and a position at or past the end
  // gives an empty list instead of an error.
  EXPECT_EQ(logger.recent_lines_since(0).first.size(), 500u);
  EXPECT_TRUE(logger.recent_lines_since(501).first.empty());
  EXPECT_TRUE(logger.recent_lines_since(9999).first.empty());
}

TEST(Logger, AppendsOneLinePerEventToMainLog) {
  TempDir dir;
  Logger logger(dir.path(), quiet());
  // The line feed in the message is escaped, so the event still takes exactly one line in the
  // file.
  logger.write_log_line(LogLevel::info, "first\nline", {{"n", json::Value(1)}});
  logger.write_log_line(LogLevel::error, "second", {});
  std::string text = read_file(dir / "logs" / "main.log");
  auto recent = logger.recent_lines();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(text, recent[0] + "\n" + recent[1] + "\n");
  // Every line reads back as JSON.
  for (const auto& line : recent) EXPECT_TRUE(json::parse(line)) << line;
  EXPECT_EQ(*logger.logs_dir(), dir / "logs");
}

TEST(Logger, RotatesPastTheSizeLimit) {
  TempDir dir;
  // Each filler line takes about 264 bytes, so three make 792 and the fourth brings the file to
  // 1056, past the limit of 1000.
  Logger logger(dir.path(), {.echo_to_console = false, .max_file_bytes = 1000});
  auto main_log = dir / "logs" / "main.log";
  auto older = dir / "logs" / "main.log.1";
  std::string filler(200, 'x');
  int i = 0;
  // The bound of 50 ends the loop even if no rotation ever comes; the assertion after it then
  // fails.
  for (; i < 50 && !std::filesystem::exists(older); ++i)
    logger.write_log_line(LogLevel::info, filler, {{"i", json::Value(i)}});
  ASSERT_TRUE(std::filesystem::exists(older));
  EXPECT_GT(std::filesystem::file_size(older), 1000u);
  // The file is rotated after the line that passes the limit, so it exceeds 1000 bytes by less
  // than one line.
  EXPECT_LT(std::filesystem::file_size(older), 1300u);
  // Rotation only moves main.log away; a new one is not made until there is a line to put in it.
  EXPECT_FALSE(std::filesystem::exists(main_log));

  // The next line starts a new main.log; a second rotation replaces main.log.1.
  logger.write_log_line(LogLevel::info, "fresh", {});
  EXPECT_EQ(read_file(main_log), logger.recent_lines().back() + "\n");
  // "fresh" takes about 63 bytes, so four more filler lines reach 1119 and force the second
  // rotation.
  for (int k = 0; k < 10 && std::filesystem::exists(main_log); ++k)
    logger.write_log_line(LogLevel::info, filler, {{"k", json::Value(k)}});
  std::string rotated = read_file(older);
  EXPECT_TRUE(rotated.starts_with("{")) << rotated;
  // "fresh" was written after the first rotation, so finding it here shows that the older file's
  // contents were replaced.
  EXPECT_NE(rotated.find("fresh"), std::string::npos);
  EXPECT_TRUE(rotated.ends_with("}\n"));
}

TEST(Logger, UnwritableFolderStillReachesRecentLinesAndHook) {
  TempDir dir;
  // A regular file that holds the folder's name makes it impossible to create the folder.
  test::write_file(dir / "logs", "a file where the folder should be");
  Logger logger(dir.path(), quiet());
  int calls = 0;
  logger.set_error_hook(std::make_shared<std::function<void()>>([&] { ++calls; }));
  logger.write_log_line(LogLevel::error, "boom", {});
  logger.write_log_line(LogLevel::warn, "not an error", {});
  EXPECT_EQ(logger.recent_lines().size(), 2u);
  // Both lines reach memory, but only the one at error level calls the hook.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(logger.logs_dir());
  // Once the folder can be made, the next line creates it.
  std::filesystem::remove(dir / "logs");
  logger.write_log_line(LogLevel::info, "later", {});
  EXPECT_NE(read_file(dir / "logs" / "main.log").find("later"), std::string::npos);
}

// A log folder or log file that is a symbolic link is never written
// through: the lines would land outside the data folder.
TEST(Logger, NeverWritesThroughALink) {
  TempDir outside;
  for (bool link_the_file : {false, true}) {
    SCOPED_TRACE(link_the_file ? "main.log linked" : "logs linked");
    TempDir dir;
    if (link_the_file) {
      std::filesystem::create_directory(dir / "logs");
      // The link's target does not exist yet, so an open that followed the link would create it,
      // and the check on outside would find it.
      std::filesystem::create_symlink(outside / "main.log", dir / "logs" / "main.log");
    } else {
      std::filesystem::create_directory_symlink(outside.path(), dir / "logs");
    }
    Logger logger(dir.path(), quiet());
    logger.write_log_line(LogLevel::error, "escape", {});
    EXPECT_EQ(logger.recent_lines().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(outside / "main.log"));
    // The link itself has to remain: the logger may neither write through it nor replace it with a
    // real entry.
    EXPECT_TRUE(
        std::filesystem::is_symlink(link_the_file ? dir / "logs" / "main.log" : dir / "logs"));
    if (!link_the_file) {
      ASSERT_FALSE(logger.logs_dir());
      // Once a real folder takes the link's place, the next line reaches it.
      std::filesystem::remove(dir / "logs");
      logger.write_log_line(LogLevel::info, "inside", {});
      EXPECT_NE(read_file(dir / "logs" / "main.log").find("inside"), std::string::npos);
    }
  }
}

// Standard error, caught in a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    // Flushed first, so text still buffered goes to the real standard error and not into the file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Puts the real standard error back before reading, so the capture ends with the first call.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    // A negative saved_ means there is nothing to put back, so the destructor does no harm after
    // text() has already restored the descriptor.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// A main.log that is no file is neither waited on (a pipe) nor written
// through: the lines keep reaching memory, the entry stays what it is, and
// standard error says once that this run keeps no file log.
TEST(Logger, MainLogThatIsNoFileTurnsTheFileLogOff) {
  for (const test_support::NonFile kind : test_support::kNonFiles) {
    SCOPED_TRACE(test_support::nonfile_name(kind));
    TempDir dir;
    std::filesystem::create_directory(dir / "logs");
    const auto main_log = dir / "logs" / "main.log";
    test_support::NonFileEntry entry(main_log, kind);
    auto logger = std::make_shared<Logger>(dir.path(), quiet());
    // The capture starts after the logger is built, so the expected notice has to come from
    // writing a line and not from the constructor.
    CapturedStderr err(dir / "stderr");
    // The callable holds its own share of the logger. An empty result means that the writes did
    // not return, which is how a wait on the pipe shows up.
    auto wrote = test_support::returns_beside_fifos({main_log}, [logger] {
      for (int i = 0; i < 3; ++i) logger->write_log_line(LogLevel::info, "line", {});
      return logger->recent_lines().size();
    });
    const std::string said = err.text();
    ASSERT_TRUE(wrote) << "the log waited on main.log";
    EXPECT_EQ(*wrote, 3u);
    // Compared as a whole, so a notice repeated for the second or third line would fail here.
    EXPECT_EQ(said, "vorel: " + main_log.string() + " is " + test_support::nonfile_seen_as(kind) +
                        ", not a file; this run keeps no file log\n");
    // symlink_status does not follow links, so a link is reported as a link and not as what it
    // points to.
    EXPECT_EQ(std::filesystem::symlink_status(main_log).type(),
              kind == test_support::NonFile::Fifo       ? std::filesystem::file_type::fifo
              : kind == test_support::NonFile::ZeroLink ? std::filesystem::file_type::symlink
              : kind == test_support::NonFile::Socket   ? std::filesystem::file_type::socket
                                                        : std::filesystem::file_type::directory);
  }
}

TEST(Logger, LinesStillReachTheFileWhenDescriptorsRunOut) {
  TempDir dir;
  Logger logger(dir.path(), quiet());
  // Written while descriptors are still free, so the folder and the file exist before the shortage
  // begins.
  logger.write_log_line(LogLevel::info, "before", {});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again later without privileges; at most
  // 256 also keeps the loop below short.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Saved at once, because the logging and closing that follow may change errno.
  int open_errno = errno;
  logger.write_log_line(LogLevel::warn, "while out of descriptors", {});
  // The descriptors and the limit are given back before the assertions, since a failing ASSERT
  // leaves the test and reading the log needs a free descriptor.
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(open_errno, EMFILE);
  std::string text = read_file(dir / "logs" / "main.log");
  EXPECT_NE(text.find("while out of descriptors"), std::string::npos) << text;
}

TEST(Logger, FailingHookIsContained) {
  TempDir dir;
  Logger logger(dir.path(), quiet());
  logger.set_error_hook(
      std::make_shared<std::function<void()>>([] { throw std::runtime_error("x"); }));
  // Getting past this call shows that the hook's exception stayed inside it, and the line still
  // counts.
  logger.write_log_line(LogLevel::error, "boom", {});
  EXPECT_EQ(logger.line_count(), 1u);
}

TEST(Logger, RedactionHookSeesEveryLineFirst) {
  TempDir dir;
  Logger logger(dir.path(), quiet());
  logger.set_redaction_hook([](std::string line) {
    // The search starts over after each replacement and comes to an end because the new text does
    // not contain the token; 7 is the token's length.
    for (auto at = line.find("tok-123"); at != std::string::npos; at = line.find("tok-123"))
      line.replace(at, 7, "[redacted]");
    return line;
  });
  // The token sits both in the message and in a field: the hook gets the whole rendered line, so
  // one replacement loop covers both.
  logger.write_log_line(LogLevel::info, "url with tok-123", {{"t", json::Value("tok-123")}});
  EXPECT_EQ(logger.recent_lines()[0].find("tok-123"), std::string::npos);
  EXPECT_EQ(read_file(dir / "logs" / "main.log").find("tok-123"), std::string::npos);
}

TEST(LogLayer, FiltersByLevelAndTarget) {
  TempDir dir;
  auto logger = std::make_shared<Logger>(dir.path(), quiet());
  LogLayer layer(logger);
  // Asks enabled before on_event, so the events that the filter rejects never reach the layer's
  // writing side.
  auto raise = [&](EventLevel level, std::string_view target, std::string_view msg) {
    if (layer.enabled(level, target)) layer.on_event(LogEvent{level, target, msg, {}});
  };
  raise(EventLevel::trace, "vorel::x", "trace");
  raise(EventLevel::debug, "hyper::client", "foreign debug");
  raise(EventLevel::debug, "vorel::library", "own debug");
  raise(EventLevel::info, "hyper::client", "foreign info");
  auto lines = logger->recent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_ts(lines[0]), R"({"level":"debug","msg":"own debug"})");
  EXPECT_EQ(without_ts(lines[1]), R"({"level":"info","msg":"foreign info"})");

  LogField fields[] = {{"attempt", 2}};
  // An event without a message still gets a msg entry, with an empty string.
  layer.on_event(LogEvent{EventLevel::warn, "vorel", std::nullopt, fields});
  EXPECT_EQ(without_ts(logger->recent_lines().back()), R"({"level":"warn","msg":"","attempt":2})");
}

TEST(LogLayer, EventsRaisedWhileWritingOnTheSameThreadAreDropped) {
  TempDir dir;
  auto logger = std::make_shared<Logger>(dir.path(), quiet());
  auto layer = std::make_shared<LogLayer>(logger);
  logger->set_error_hook(std::make_shared<std::function<void()>>([&] {
    LogField f[] = {{"n", 1}};
    // This event is itself an error, so if it were written it would call the hook again, and so on
    // without end.
    layer->on_event(LogEvent{EventLevel::error, "vorel::diag", "from the hook", f});
  }));
  layer->on_event(LogEvent{EventLevel::error, "vorel::x", "outer", {}});
  // Only "outer" is counted; the event from the hook was dropped, not put off until the write was
  // over.
  ASSERT_EQ(logger->line_count(), 1u);
  // Another thread is not affected.
  std::thread([&] { layer->on_event(LogEvent{EventLevel::info, "vorel::y", "other", {}}); }).join();
  EXPECT_EQ(logger->line_count(), 2u);
}

// One test owns the process-wide subscriber (each test runs in its own
// process under CTest).
TEST(LogSubscriber, InstallsOnceAndCarriesTypedFields) {
  TempDir dir;
  auto logger = std::make_shared<Logger>(dir.path(), quiet());
  // The event is not held back for a later subscriber either, as the count of two lines below
  // shows.
  log_info("vorel::test", "before install");  // goes nowhere
  ASSERT_TRUE(install_log_subscriber(std::make_shared<LogLayer>(logger)));
  auto again = install_log_subscriber(std::make_shared<LogLayer>(logger));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a tracing subscriber was already installed");

  std::string path = "/data/a b.json";
  log_warn("vorel::library", "saved",
           {{"tracks", 3u}, {"path", path}, {"ok", true}, {"ratio", 0.5}});
  // An error code is recorded by its message text and not by its number.
  log_error("vorel::library", "failed",
            {{"error", std::make_error_code(std::errc::no_space_on_device)}});
  log_trace("vorel::library", "hidden");
  auto lines = logger->recent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      without_ts(lines[0]),
      R"({"level":"warn","msg":"saved","tracks":3,"path":"/data/a b.json","ok":true,"ratio":0.5})");
  EXPECT_EQ(without_ts(lines[1]),
            R"({"level":"error","msg":"failed","error":"No space left on device"})");
}

}  // namespace
}  // namespace vorel::storage
