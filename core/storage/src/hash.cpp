/*
 * Computes SHA-256 digests of memory and of files, using OpenSSL. Both file functions go through
 * hash_file, which feeds one Sha256 object chunk by chunk, so memory use does not grow with the
 * file. They differ in the size limit and in the error type they return.
 */
#include "vorel/storage/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "vorel/storage/hex.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::storage {

std::string FileHashError::code() const {
  return kind == Kind::Io ? "io" : "file_too_large";
}

std::string FileHashError::text() const {
  if (kind == Kind::Io) return io.text();
  return "file is larger than " + std::to_string(max_bytes) + " bytes";
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// If setting up the context fails, the exception leaves the constructor and impl_, already built,
// frees the context.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece adds nothing to the digest and may come with a null pointer, so it is skipped.
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}
void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

// Ends the computation: call it once, and don't call update() afterwards, since the context is not
// set up again.
std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

namespace {

// Reads the file in kHashChunkBytes chunks into one buffer; stops with TooLarge once
// more than `limit` bytes were read (when a limit is given).
std::expected<FileDigest, FileHashError> hash_file(const std::filesystem::path& path,
                                                   std::optional<std::uint64_t> limit) {
  auto io_fail = [](int err) {
    return std::unexpected(FileHashError{FileHashError::Kind::Io, io_error_from_errno(err), 0});
  };
  // A pipe or a device at the path is refused, never waited on or read
  // without end; links are followed as a plain open follows them.
  auto file = open_regular_file(path, LinkRule::Follow);
  if (!file) {
    return std::unexpected(FileHashError{FileHashError::Kind::Io, std::move(file.error()), 0});
  }
  const int fd = file->fd();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(kHashChunkBytes);
  Sha256 hasher;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      return io_fail(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Counts bytes actually read, so a file that grows meanwhile is caught too. With a limit of
    // 10, a file of 10 bytes passes and one of 11 fails.
    if (limit && total > *limit) {
      return std::unexpected(FileHashError{FileHashError::Kind::TooLarge, {}, *limit});
    }
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return FileDigest{hasher.finish_hex(), total};
}

}  // namespace

std::expected<FileDigest, IoError> sha256_file(const std::filesystem::path& path) {
  auto r = hash_file(path, std::nullopt);
  // Without a limit TooLarge can't occur, so the io member holds the real error.
  if (!r) return std::unexpected(r.error().io);
  return std::move(*r);
}

std::expected<FileDigest, FileHashError> sha256_file_limited_blocking(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  return hash_file(path, max_bytes);
}

}  // namespace vorel::storage
