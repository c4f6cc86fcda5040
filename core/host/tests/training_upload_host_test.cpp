/*
 * Checks that reading part of a staged upload file gives the bytes at the asked offset, stops at
 * the end of the file, and fails with an Io error for an entry that is no regular file. A single
 * lambda runs the asynchronous read to its end, so ordinary and special entries take the same
 * path.
 */
#include "vorel/host/training_upload_host.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"
#include "vorel/test_support/temp_dir.hpp"
#include "vorel/training/upload.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;

// A staged artifact's parts are read from the file; one replaced by a pipe
// or a link to /dev/zero is refused at once, not waited on or read as zeros.
TEST(TrainingUploadHost, FilePartsComeOnlyFromARegularFile) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  test_support::TempDir dir("vorel-host-upload");
  auto ctx = new_host_upload_context(rt, nullptr, {}, nullptr, nullptr, dir.path(), std::nullopt);
  auto env = ctx->environment;
  auto read = [&rt, env](
                  fs::path p, std::uint64_t offset,
                  std::uint64_t length) -> std::expected<std::string, training::TrainingError> {
    auto r = runtime::block_on(rt, env->read_file_part(std::move(p), offset, length));
    EXPECT_TRUE(r.has_value());
    // block_on wraps the read's result in one of its own. A task that did not run is turned into
    // an error here, so callers check one layer.
    return r ? std::move(*r) : std::unexpected(training::TrainingError::message("not run"));
  };
  const fs::path file = dir / "adapter.safetensors";
  std::ofstream(file, std::ios::binary) << "0123456789";
  auto part = read(file, 2, 3);
  ASSERT_TRUE(part) << part.error().text;
  EXPECT_EQ(*part, "234");
  // Offset 8 plus 16 passes the end of the ten-byte file; the two bytes left come back as a
  // success.
  auto tail = read(file, 8, 16);
  ASSERT_TRUE(tail) << tail.error().text;
  EXPECT_EQ(*tail, "89");

  for (test_support::NonFile kind :
       {test_support::NonFile::Fifo, test_support::NonFile::ZeroLink}) {
    const fs::path path = dir / ("staged-" + std::to_string(static_cast<int>(kind)));
    test_support::NonFileEntry entry(path, kind);
    // An empty outer result means the read hung; the refusal itself is in the inner one.
    auto got =
        test_support::returns_beside_fifos({path}, [read, path] { return read(path, 0, 16); });
    ASSERT_TRUE(got) << test_support::nonfile_name(kind) << ": the read waited";
    ASSERT_FALSE(*got) << test_support::nonfile_name(kind);
    EXPECT_EQ(got->error().kind, training::TrainingError::Kind::Io);
    EXPECT_EQ(got->error().text, "not a regular file") << test_support::nonfile_name(kind);
  }
}

}  // namespace
}  // namespace vorel::host
