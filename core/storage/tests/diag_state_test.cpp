#include "vorel/storage/diag_state.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorel::storage {
namespace {

using test::TempDir;
using test::write_file;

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

TEST(DiagLevelFile, FolderInPlaceOfFileIsOff) {
  TempDir dir;
  std::filesystem::create_directory(dir / "diag-level");
  EXPECT_EQ(read_diag_level_file(dir.path()), DiagLevel::off);
  EXPECT_EQ(read_diag_level_file(dir / "missing-folder"), DiagLevel::off);
}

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
