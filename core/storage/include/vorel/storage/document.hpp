#pragma once

// What every store does around its own document besides reading it (that is
// read_store_file's): set an unparseable one aside without ever overwriting
// an earlier one, and refuse to rewrite one that a newer program wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorel/storage/io_error.hpp"

namespace vorel::storage {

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
