/*
 * Checks the small state files of diagnostics, diag-level and diag-last-ref, and the parsing of
 * level names. The readers have no error result: a missing file, a non-file or unknown content
 * gives off or no reference. Writing a level and parsing a name do answer with an error text, so a
 * caller can tell a refused request from the level off.
 */
#include "vorel/storage/diag_state.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"

namespace vorel::storage {
namespace {

using test::TempDir;
using test::write_file;

// White space is trimmed from both ends, and the rest must then be exactly a level name. Other
// content falls back to off, so a damaged file does not turn diagnostics on.
TEST(DiagLevelFile, Table) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    DiagLevel level;
  } cases[] = {
      {std::nullopt, DiagLevel::off},
      {"", DiagLevel::off},
      {"verbose\n", DiagLevel::verbose},
      {"  errors\r\n", DiagLevel::errors},
      {"\xC2\xA0verbose\xE3\x80\x80", DiagLevel::verbose},  // Unicode white space trimmed
      {"VERBOSE", DiagLevel::off},
      {"Errors", DiagLevel::off},
      {"off", DiagLevel::off},
      {"verbose please", DiagLevel::off},
      {"\xff\xfe", DiagLevel::off},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(dir / "diag-level", *c.content);
    EXPECT_EQ(read_diag_level_file(dir.path()), c.level) << (c.content ? *c.content : "<none>");
  }
}

// Both state files are read at start-up: what is not a file reads as no
// file, at once (a pipe is not waited on, /dev/zero not read without end).
TEST(DiagStateFiles, WhatIsNotAFileReadsAsNoneAtOnce) {
  EXPECT_EQ(read_diag_level_file(TempDir().path() / "missing-folder"), DiagLevel::off);
  for (test_support::NonFile kind : test_support::kNonFiles) {
    TempDir dir;
    const std::filesystem::path folder = dir.path();
    test_support::NonFileEntry level(folder / "diag-level", kind);
    test_support::NonFileEntry ref(folder / "diag-last-ref", kind);
    // Opening a pipe for reading can wait for a writer, so the reads go through a helper whose
    // empty result means they did not return. It must be checked before the pair is used.
    auto read = test_support::returns_beside_fifos(
        {folder / "diag-level", folder / "diag-last-ref"}, [folder] {
          return std::pair(read_diag_level_file(folder), read_last_diag_ref_file(folder));
        });
    ASSERT_TRUE(read) << test_support::nonfile_name(kind) << ": the read waited";
    EXPECT_EQ(read->first, DiagLevel::off) << test_support::nonfile_name(kind);
    EXPECT_EQ(read->second, std::nullopt) << test_support::nonfile_name(kind);
  }
}

TEST(DiagLevelName, OnlyTheThreeNames) {
  EXPECT_EQ(diag_level_from_name("off"), DiagLevel::off);
  EXPECT_EQ(diag_level_from_name("errors"), DiagLevel::errors);
  EXPECT_EQ(diag_level_from_name("verbose"), DiagLevel::verbose);
  // Unlike the file reader, the name parser trims nothing: "verbose\n" gives verbose from the file
  // but an error here. The last name is 1 MiB long, hence the cut to 20 characters in the failure
  // message.
  for (const std::string& bad : std::vector<std::string>{
           "", "Verbose", " verbose", "verbose\n", "../..", "debug", std::string(1 << 20, 'x')}) {
    auto r = diag_level_from_name(bad);
    ASSERT_FALSE(r.has_value()) << bad.substr(0, 20);
    EXPECT_EQ(r.error(), kUnknownDiagLevelText);
  }
}

TEST(DiagLevelFile, WriteReplacesOrAnswersItsFailure) {
  TempDir dir;
  ASSERT_TRUE(write_diag_level_file(dir.path(), DiagLevel::verbose));
  EXPECT_EQ(test::read_file(dir / "diag-level"), "verbose");
  ASSERT_TRUE(write_diag_level_file(dir.path(), DiagLevel::errors));
  EXPECT_EQ(read_diag_level_file(dir.path()), DiagLevel::errors);
  // The error text joins a fixed opening with the system's own message.
  auto failed = write_diag_level_file(dir / "missing-folder", DiagLevel::verbose);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "could not write diag-level: No such file or directory");
  EXPECT_EQ(read_diag_level_file(dir.path()), DiagLevel::errors);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "diag-level");  // no temporary file left
}

// After trimming, "diag-" must be followed by 6 to 64 characters and nothing more: a1b2c3 has 6
// and passes, a1b2c has 5 and does not, and 65 are one too many. Upper case, inner white space or
// text in front also gives no reference.
TEST(LastDiagRefFile, Table) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> ref;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"diag-a1b2c3", "diag-a1b2c3"},
      {"\n  diag-a1b2c3 \n", "diag-a1b2c3"},
      {"diag-a1b2c", std::nullopt},
      {"diag-" + std::string(64, 'f'), "diag-" + std::string(64, 'f')},
      {"diag-" + std::string(65, 'f'), std::nullopt},
      {"diag-A1b2c3", std::nullopt},
      {"diag-a1b2c3 x", std::nullopt},
      {"diag-a1b2c3\nmore", std::nullopt},
      {"xdiag-a1b2c3", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(dir / "diag-last-ref", *c.content);
    EXPECT_EQ(read_last_diag_ref_file(dir.path()), c.ref) << (c.content ? *c.content : "<none>");
  }
}

}  // namespace
}  // namespace vorel::storage
