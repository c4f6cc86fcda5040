/*
 * Checks SHA-256 over strings and files, hex encoding and random identifiers. The in-memory hash
 * is first held to fixed vectors and then serves as the reference for the file hashes, which are
 * also compared with the sha256sum command. The blocking and awaitable forms have to agree on
 * digests, size limits and the error for a missing file.
 */
#include "vorel/storage/hash.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "test_util.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/hash_async.hpp"
#include "vorel/storage/hex.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::storage {
namespace {

using test::run_command;
using test::TempDir;
using test::write_file;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fixed seed gives the same bytes for the same arguments on each run, so a failing size can be
// reproduced.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// FIPS 180-4 example vectors.
TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
    // Fed in uneven pieces, the digest is the same.
    Sha256 h;
    // Seven does not divide the 64-byte block of SHA-256, so update has to carry partial blocks
    // between calls. For the empty input the loop does not run, and finish_hex works on a hash
    // that was never fed.
    for (std::size_t i = 0; i < c.input.size(); i += 7)
      h.update(std::string_view(c.input).substr(i, 7));
    EXPECT_EQ(h.finish_hex(), c.digest);
  }
}

TEST(HexEncode, LowerCaseHighNibbleFirst) {
  // The length is given because the literal starts with a zero byte; without it the string would
  // end there and be empty.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(Sha256File, EmptyFile) {
  TempDir dir;
  write_file(dir / "empty", "");
  auto d = sha256_file(dir / "empty");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hex, kEmptyDigest);
  EXPECT_EQ(d->bytes, 0u);
}

// Sizes around the read chunk and around 1 MiB, against sha256sum.
TEST(Sha256File, MatchesSha256sumAcrossChunkBoundaries) {
  TempDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kHashChunkBytes - 1, kHashChunkBytes, kHashChunkBytes + 1,
        std::size_t{1 << 20} - 1, std::size_t{1 << 20}, std::size_t{1 << 20} + 1}) {
    auto path = dir / ("f" + std::to_string(size));
    std::string content = pseudo_random_bytes(size, static_cast<unsigned>(size));
    write_file(path, content);
    auto d = sha256_file(path);
    ASSERT_TRUE(d) << size;
    EXPECT_EQ(d->bytes, size);
    EXPECT_EQ(d->hex, sha256_hex(content)) << size;
    // sha256sum prints the 64 hex digits first and the file name after them, so the cut keeps the
    // digest alone. The quotes keep the path one word for the shell.
    std::string expected = run_command("sha256sum '" + path.string() + "'").substr(0, 64);
    EXPECT_EQ(d->hex, expected) << size;
  }
}

TEST(Sha256FileLimited, LimitIsInclusive) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "one", "x");
  // One byte longer than a chunk, so a limit of kHashChunkBytes is passed only by the byte after
  // the first full chunk.
  write_file(dir / "chunk", std::string(kHashChunkBytes + 1, 'z'));

  auto empty = sha256_file_limited_blocking(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hex, kEmptyDigest);

  // A limit of 0 is a real limit and does not mean unlimited: the empty file passes it and a
  // single byte does not.
  auto one = sha256_file_limited_blocking(dir / "one", 0);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, FileHashError::Kind::TooLarge);
  EXPECT_EQ(one.error().max_bytes, 0u);
  EXPECT_EQ(one.error().text(), "file is larger than 0 bytes");

  auto exact = sha256_file_limited_blocking(dir / "chunk", kHashChunkBytes + 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes, kHashChunkBytes + 1);
  auto over = sha256_file_limited_blocking(dir / "chunk", kHashChunkBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "file is larger than " + std::to_string(kHashChunkBytes) + " bytes");
}

TEST(Sha256File, MissingFileIsNotFoundInEveryForm) {
  TempDir dir;
  auto blocking = sha256_file(dir / "absent");
  ASSERT_FALSE(blocking);
  EXPECT_TRUE(blocking.error().is_not_found());

  runtime::Runtime rt;
  auto awaited = runtime::block_on(rt, sha256_file_limited(rt, dir / "absent", 10));
  // There are two layers here: awaited says whether block_on delivered a result, and *awaited is
  // the outcome of the hash itself.
  ASSERT_TRUE(awaited);
  ASSERT_FALSE(*awaited);
  EXPECT_EQ(awaited->error().kind, FileHashError::Kind::Io);
  EXPECT_TRUE(awaited->error().io.is_not_found());
  EXPECT_EQ(awaited->error().text(), "No such file or directory");
}

TEST(Sha256FileLimited, AwaitableFormsAgreeWithTheBlockingForm) {
  TempDir dir;
  std::string content = pseudo_random_bytes(700000, 7);
  write_file(dir / "f", content);
  runtime::Runtime rt;
  auto limited = runtime::block_on(rt, sha256_file_limited(rt, dir / "f", 700000));
  auto unlimited = runtime::block_on(rt, sha256_file_async(rt, dir / "f"));
  auto refused = runtime::block_on(rt, sha256_file_limited(rt, dir / "f", 699999));
  // For refused only the outer layer is required, because its inner result is meant to be an
  // error.
  ASSERT_TRUE(limited && *limited && unlimited && *unlimited && refused);
  EXPECT_EQ((*limited)->hex, sha256_hex(content));
  EXPECT_EQ((*unlimited)->hex, sha256_hex(content));
  EXPECT_EQ((*unlimited)->bytes, 700000u);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "file is larger than 699999 bytes");
}

TEST(RandomUuid, Version4Form) {
  std::string a = random_uuid_v4(), b = random_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The groups are 8, 4, 4, 4 and 12 digits long, which puts the dashes at 8, 13, 18 and 23 and
    // makes 32 + 4 = 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], '-');
    else
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
  }
  EXPECT_EQ(a[14], '4');
  // Index 19 holds the variant: its top two bits are 10, which leaves only the digits 8, 9, a and
  // b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

}  // namespace
}  // namespace vorel::storage
