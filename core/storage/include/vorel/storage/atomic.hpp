#pragma once

// Replacing a stored document atomically: the bytes go to a temporary file in
// the target's folder, are flushed to the device, and the temporary file is
// renamed over the target, after which the folder itself is flushed. A reader
// sees the complete old or the complete new file; after a crash or a power
// loss the target holds one of the two, never an empty or partial file. A
// save that fails after creating its temporary file removes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/storage/io_error.hpp"

namespace vorel::storage {

struct AtomicWriteOptions {
  // Permission bits for the new file (octal 600 for secret-bearing files),
  // applied to the temporary file before any byte is written, so the target
  // never has wider permissions than asked.
  std::optional<std::uint32_t> mode = std::nullopt;
  // The temporary name carries a fresh random UUID, for documents written
  // concurrently without a lock of their own.
  bool unique = false;
  // Flush the file to the device before the rename and the folder after it.
  // On by default for every store. Turn it off only for files that are
  // rebuilt when lost (probe results, supervision records, analysis
  // supervisor files): without it a power loss can leave an empty target.
  bool sync = true;
};

// `target` + ".tmp", or `target` + "." + random UUID + ".tmp" when `unique`.
std::filesystem::path atomic_tmp_path(const std::filesystem::path& target, bool unique);

// The blocking form, for plain threads and blocking workers. The caller
// creates the target's folder. Returns the error of the step that failed.
std::expected<void, IoError> write_file_atomic_blocking(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options);

// Renames the written temporary file onto the target.
std::expected<void, IoError> tmp_file_persist(const std::filesystem::path& tmp,
                                              const std::filesystem::path& target);
// Removes the temporary file; a failure to remove it is ignored.
void tmp_file_discard(const std::filesystem::path& tmp);

// Whether `name` is one that a unique save makes: a non-empty document name,
// ".", a lowercase random (version 4) UUID, ".tmp".
bool is_unique_atomic_tmp_name(std::string_view name);

// What a sweep removed, and what it could not.
struct StaleTmpSweep {
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, IoError>> failed;
};

// Removes the temporary files that saves killed before their rename left
// directly in `folder` (not below it): regular files with a name
// `is_unique_atomic_tmp_name` accepts, and `<name>.tmp` for each of
// `fixed_names` (the documents saved there under a fixed temporary name);
// anything else (a folder, a link, another name) stays. A folder that is
// missing or cannot be listed removes nothing. Call it only while nothing
// saves into `folder`, such as at start-up before the stores open. Blocking.
StaleTmpSweep sweep_stale_atomic_tmp_files(const std::filesystem::path& folder,
                                           std::span<const std::string_view> fixed_names = {});

}  // namespace vorel::storage
