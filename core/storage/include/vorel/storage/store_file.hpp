#pragma once

// The one reader of the data folder's own files: documents, settings and
// state files alike. Anyone with access to the folder can put a named pipe,
// a link to a device or a socket where a store's file belongs; a plain open
// of a pipe waits for a writer and a device hands out bytes without end, so
// every such read opens through open_regular_file (without waiting, judged on
// the opened descriptor, anything but a regular file refused), judges the
// size that fstat gives against the store's cap before a byte is read, and
// never reads more than the cap and one byte (the file may grow meanwhile).
//
// Threading: blocking calls (run them on the blocking pool), no shared
// state. Lifetime: nothing is kept open after a call returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorel/storage/io_error.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::storage {

struct StoreReadError {
  enum class Kind { Io, TooLarge };
  Kind kind = Kind::Io;
  IoError io;                   // Io
  std::uint64_t max_bytes = 0;  // TooLarge

  // "io" or "document_too_large".
  std::string code() const;
  // The I/O error's text ("not a regular file" for a pipe, a device or a
  // folder's "Is a directory"), or "document is larger than N bytes".
  std::string text() const;
  // As an I/O error, for callers that report only those: TooLarge is EFBIG.
  IoError as_io() const;
};

// The whole file, nothing when it does not exist, TooLarge when it holds more
// than `max_bytes` bytes, or the I/O error (EACCES, EIO, a socket's ENXIO,
// an entry that is not a regular file, ...), in which case the file is left
// alone. `links` as for open_regular_file.
std::expected<std::optional<std::string>, StoreReadError> read_store_file(
    const std::filesystem::path& path, std::uint64_t max_bytes, LinkRule links = LinkRule::Follow);
// The same for `name` in the folder open as `dir`.
std::expected<std::optional<std::string>, StoreReadError> read_store_file_at(
    int dir, const char* name, std::uint64_t max_bytes, LinkRule links);

// The whole file, or nothing when it is missing, unreadable or holds more
// than `max_bytes`: for the stores that read every failure as no file.
std::optional<std::string> read_store_file_or_none(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes,
                                                   LinkRule links = LinkRule::Follow);

}  // namespace vorel::storage
