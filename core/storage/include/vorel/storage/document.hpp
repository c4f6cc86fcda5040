#pragma once

// What every store does around its own document: read it with a size cap,
// set an unparseable one aside without ever overwriting an earlier one, and
// refuse to rewrite one that a newer program wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorel/storage/io_error.hpp"

namespace vorel::storage {

struct DocumentReadError {
  enum class Kind { Io, TooLarge };
  Kind kind = Kind::Io;
  IoError io;                   // Io
  std::uint64_t max_bytes = 0;  // TooLarge

  // "io" or "document_too_large".
  std::string code() const;
  // The I/O error's text, or "document is larger than N bytes".
  std::string text() const;
};

// The whole document, nothing when the file does not exist, TooLarge when it
// holds more than `max_bytes` bytes (nothing beyond the cap is read), or the
// I/O error (EACCES, EIO, EISDIR, ...), in which case the file is left alone.
std::expected<std::optional<std::string>, DocumentReadError> read_document_capped(
    const std::filesystem::path& path, std::uint64_t max_bytes);

// Renames `path` to "<name>.corrupt-<UTC stamp>" in the same folder, for
// example "library.json.corrupt-20250131T091502Z"; when that name is taken a
// counter is added ("...Z-2"). Never replaces an existing file. Returns the
// new path.
std::expected<std::filesystem::path, IoError> quarantine_corrupt(const std::filesystem::path& path);

// The refusal a store answers instead of rewriting a document of a later
// format: "<name> is from a newer Vorel (<member> <version>); not rewritten",
// for example "renderer-prefs.json is from a newer Vorel (schemaVersion 2);
// not rewritten".
std::string newer_document_refusal(std::string_view name, std::string_view member,
                                   std::uint64_t version);

}  // namespace vorel::storage
