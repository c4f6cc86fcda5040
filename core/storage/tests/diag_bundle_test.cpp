/*
 * Checks how a diagnostics bundle is put together: log excerpts cut to the last lines within a
 * byte cap, an install id kept in a file, and a serializer with a fixed key order. The tests go
 * from reading one log, to collecting the logs folder, to the id, and then to the bundle that
 * holds them. Those that touch files work in their own TempDir, so none depends on what another
 * left.
 */
#include "vorel/storage/diag_bundle.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "test_util.hpp"
#include "vorel/json/json.hpp"

namespace vorel::storage {
namespace {

using test::TempDir;
using test::write_file;

// Both ends are included: lines(2, 4) gives line2 to line4.
std::string lines(int from, int to, std::string_view end = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line" + std::to_string(i) + std::string(end);
  return s;
}

// A final newline opens one more, empty line that counts against the limit. 120 lines therefore
// split into 121 pieces, and a limit of 120 drops line1; likewise "a\r\nb\r\n" with limit 2 keeps
// "b\r\n".
TEST(DiagExcerpt, Table) {
  struct Case {
    std::string content;
    std::size_t limit;
    std::string excerpt;
  } cases[] = {
      {"", 120, ""},
      {"a\nb\nc", 120, "a\nb\nc"},
      {lines(1, 120), 120, lines(2, 120)},
      {lines(1, 120), 400, lines(1, 120)},
      {"a\r\nb\r\n", 2, "b\r\n"},
      {"x\xff\ny", 5, "x\xEF\xBF\xBD\ny"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "f.log", c.content);
    EXPECT_EQ(read_log_excerpt(dir.path() / "f.log", c.limit), c.excerpt) << c.content.size();
  }
}

TEST(DiagExcerpt, CutAtOneMiB) {
  TempDir dir;
  // The file is about 1.17 MiB, so a 1 MiB window at its end starts inside the h line. That cut
  // line is dropped, which leaves the t line alone.
  std::string head(600 * 1024, 'h'), tail(600 * 1024, 't');
  write_file(dir.path() / "a.log", "x\n" + head + "\n" + tail);
  EXPECT_EQ(read_log_excerpt(dir.path() / "a.log", 400), tail);
  // One line longer than the window: starts at a character boundary.
  std::string wide;
  for (int i = 0; i < 400 * 1024; ++i) wide += "\xC3\xA9";  // 800 KiB of two-byte characters
  write_file(dir.path() / "b.log", wide + wide);
  auto e = read_log_excerpt(dir.path() / "b.log", 400);
  EXPECT_LE(e.size(), kMaxLogExcerptBytes);
  EXPECT_EQ(e.substr(0, 2), "\xC3\xA9");
  EXPECT_EQ(e.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(DiagExcerpt, SparseGibibyteInBoundedMemory) {
  TempDir dir;
  auto file = dir.path() / "sparse.log";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extending the empty file makes a hole that reads as a gibibyte of zero bytes but takes almost
  // no disk space. With no newline in it, the excerpt fills the cap exactly.
  ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
  ::close(fd);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto e = read_log_excerpt(file, 400);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(e.size(), kMaxLogExcerptBytes);
  // Reading the file whole would add a gibibyte to the peak.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

TEST(DiagExcerpt, CollectsOnlyDotLogFilesDirectly) {
  TempDir dir;
  auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs / "sub");
  for (auto name : {"main.log", ".log", "b.LOG", "main.log.1", "x.txt", "sub/in.log", "z.log"})
    write_file(logs / name, "t\n");
  std::filesystem::create_symlink(logs / "main.log", logs / "link.log");
  auto got = collect_log_excerpts(dir.path(), 120);
  std::vector<std::string> names;
  // The names are gathered before got is indexed, since operator[] would add a missing key.
  for (auto& [k, v] : got) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{".log", "link.log", "main.log", "z.log"}));
  EXPECT_EQ(got["main.log"], "t\n");
  EXPECT_EQ(got["link.log"], "");  // not followed
  TempDir empty;
  EXPECT_TRUE(collect_log_excerpts(empty.path(), 120).empty());
  // A linked log folder gives nothing: its files are not this program's.
  TempDir linked;
  std::filesystem::create_directory_symlink(dir / "logs", linked / "logs");
  EXPECT_TRUE(collect_log_excerpts(linked.path(), 120).empty());
}

TEST(DiagInstallId, CreatedOnceAndTrimmed) {
  TempDir dir;
  auto id = diag_install_id(dir.path());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(test::file_mode(dir.path() / "diag-install-id"), 0600u);
  EXPECT_EQ(diag_install_id(dir.path()), id);
  // Existing content wins over a new id: it is trimmed but not checked for UUID form, and an empty
  // file stays empty.
  write_file(dir.path() / "diag-install-id", " abc\n");
  EXPECT_EQ(diag_install_id(dir.path()), "abc");
  write_file(dir.path() / "diag-install-id", "");
  EXPECT_EQ(diag_install_id(dir.path()), "");
  EXPECT_EQ(test::read_file(dir.path() / "diag-install-id"), "");
}

TEST(DiagBundle, SerializerOrderAndNote) {
  DiagBundle b;
  b.install_id = "id";
  b.level = DiagLevel::errors;
  b.sent_at = "2026-01-02T03:04:05.000Z";
  // app keeps the order of insertion, z before a, whereas logs come out sorted by name.
  b.app.push_back("z", json::Value(1));
  b.app.push_back("a", json::Value(2));
  b.plugins = json::Array{};
  b.health = nullptr;
  b.logs["z.log"] = "z";
  b.logs["a.log"] = "a";
  EXPECT_EQ(json::to_compact_string(serialize_diag_bundle(b)),
            R"({"schema":1,"installId":"id","level":"errors","sentAt":"2026-01-02T03:04:05.000Z",)"
            R"("app":{"z":1,"a":2},"system":{},"plugins":[],"health":null,"logs":{"a.log":"a","z.log":"z"}})");
  // An absent note leaves the key out, while an empty one is written and survives reading back.
  b.note = "";
  EXPECT_NE(json::to_compact_string(serialize_diag_bundle(b)).find(R"("sentAt":"2026-01-02T03:04:05.000Z","note":"","app")"),
            std::string::npos);
  auto back = diag_bundle_from_value(serialize_diag_bundle(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->note, "");
  auto bad = serialize_diag_bundle(b);
  bad.as_object().find("level")->as_string() = "Errors";
  EXPECT_FALSE(diag_bundle_from_value(bad));
}

// At errors level the marker appears whether or not a note was given, so the bundle does not
// reveal which; at verbose an empty note counts as none.
TEST(DiagBundle, NoteByLevel) {
  TempDir dir;
  struct Case {
    DiagLevel level;
    std::optional<std::string> note;
    std::optional<std::string> expected;
  } cases[] = {
      {DiagLevel::errors, "hello", "<omitted>"},
      {DiagLevel::errors, std::nullopt, "<omitted>"},
      {DiagLevel::verbose, "hello", "hello"},
      {DiagLevel::verbose, "", std::nullopt},
      {DiagLevel::verbose, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = build_diag_bundle(dir.path(), c.level, c.note, {});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->note, c.expected);
    EXPECT_EQ(b->sent_at.size(), 24u);
    EXPECT_TRUE(b->logs.empty());
  }
}

}  // namespace
}  // namespace vorel::storage
