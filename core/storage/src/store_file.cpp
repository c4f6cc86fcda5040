/*
 * Reads a whole file into a string, up to a byte cap. The public functions open by path or by
 * directory descriptor and share read_opened, which owns the RegularFile and so closes it on every
 * return. A missing file is an empty optional, not an error; other failures carry either the
 * IoError or the cap that was exceeded.
 */
#include "vorel/storage/store_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace vorel::storage {

namespace {

using Read = std::expected<std::optional<std::string>, StoreReadError>;

Read io_failure(IoError io) {
  return std::unexpected(StoreReadError{StoreReadError::Kind::Io, std::move(io), 0});
}

Read too_large(std::uint64_t max_bytes) {
  return std::unexpected(StoreReadError{StoreReadError::Kind::TooLarge, {}, max_bytes});
}

Read read_opened(std::expected<RegularFile, IoError> opened, std::uint64_t max_bytes) {
  if (!opened) {
    if (opened.error().is_not_found()) return std::optional<std::string>();
    return io_failure(std::move(opened.error()));
  }
  const auto size = static_cast<std::uint64_t>(opened->stat().st_size);
  // A file already over the cap is refused before memory is set aside for it.
  if (size > max_bytes) return too_large(max_bytes);
  // The file may grow between fstat and read: never read past the cap + 1.
  // At the largest cap that one byte more does not exist, and the string
  // cannot hold it anyway: the read then ends where the string's room does.
  const std::uint64_t room = std::min<std::uint64_t>(
      max_bytes < std::numeric_limits<std::uint64_t>::max() ? max_bytes + 1 : max_bytes,
      std::string().max_size());
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  for (;;) {
    // A full buffer does not prove the end of the file, so it grows and reads again. With a cap of
    // 100 and a size of 40, it grows to 101; a read of 0 ends the loop, while 101 bytes prove the
    // file too large.
    if (have == out.size()) {
      if (out.size() >= room) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(room, out.size() + 65536)));
    }
    const ssize_t n = ::read(opened->fd(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(io_error_from_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts the unused tail, also when the file shrank after fstat.
  out.resize(have);
  if (have > max_bytes) return too_large(max_bytes);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::string StoreReadError::code() const {
  return kind == Kind::Io ? "io" : "document_too_large";
}

std::string StoreReadError::text() const {
  if (kind == Kind::Io) return io.text();
  return "document is larger than " + std::to_string(max_bytes) + " bytes";
}

IoError StoreReadError::as_io() const {
  // Callers that know only IoError see an exceeded cap as EFBIG; the cap itself is lost.
  return kind == Kind::Io ? io : io_error_from_errno(EFBIG);
}

std::expected<std::optional<std::string>, StoreReadError> read_store_file(
    const std::filesystem::path& path, std::uint64_t max_bytes, LinkRule links) {
  return read_opened(open_regular_file(path, links), max_bytes);
}

std::expected<std::optional<std::string>, StoreReadError> read_store_file_at(
    int dir, const char* name, std::uint64_t max_bytes, LinkRule links) {
  return read_opened(open_regular_file_at(dir, name, links), max_bytes);
}

std::optional<std::string> read_store_file_or_none(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes, LinkRule links) {
  auto read = read_store_file(path, max_bytes, links);
  // A failed read and a missing file look the same to the caller here.
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace vorel::storage
